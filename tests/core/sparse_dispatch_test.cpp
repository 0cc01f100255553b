// When few entries are ready, the dispatch walk jumps between ready keys
// instead of stepping through every entry. Hooks must not be able to tell:
// the same scenario, with and without a crowd of idle entries around the
// ready ones, gives the same events in the same order.
#include <functional>
#include <memory>
#include <string>

#include "fixture.h"

namespace {

std::vector<std::string> events;

struct actor : dispatcher {
    explicit actor(std::string n, bool wants_write = false) : name(std::move(n)), write(wants_write) {}
    bool readable() override { return true; }
    bool writable() override { return write; }
    void handle_read() override {
        char c;
        (void)!::read(fileno, &c, 1);
        events.push_back(name + " r");
        if (on_read) on_read();
    }
    void handle_write() override { events.push_back(name + " w"); }

    std::string name;
    bool write;
    std::function<void()> on_read;
};

class sparse_dispatch : public channel_test, public ::testing::WithParamInterface<int> {
protected:
    // A registered channel; its peer end gets a byte when `ready`.
    actor& add(const std::string& name, bool ready, bool wants_write = false) {
        auto [key, peer] = socket_pair();
        actors_.push_back(std::make_unique<actor>(name, wants_write));
        actors_.back()->set_fileno(key, true);
        if (ready) {
            EXPECT_EQ(::write(peer, "x", 1), 1);
        }
        return *actors_.back();
    }
    void crowd() {
        for (int i = 0; i < GetParam(); ++i) add("idle", false);
    }
    actor& spare(const std::string& name) {
        actors_.push_back(std::make_unique<actor>(name));
        return *actors_.back();
    }

private:
    std::vector<std::unique_ptr<actor>> actors_;
};

TEST_P(sparse_dispatch, hooks_see_the_same_walk) {
    events.clear();
    crowd();
    actor& a = add("a", true);
    actor& b = add("b", true);  // the next key after a: reached by stepping
    crowd();
    actor& c = add("c", true);
    actor& d = add("d", true);
    crowd();
    actor& w = add("w", true, true);  // reported readable and writable
    crowd();
    actor& e = add("e", true);
    crowd();

    actor& d2 = spare("d2");
    actor& late = spare("late");
    auto [late_key, late_peer] = socket_pair();
    ASSERT_EQ(::write(late_peer, "x", 1), 1);

    a.on_read = [&] { dispatcher::channels.erase(b.fileno); };  // b gets nothing
    c.on_read = [&] { d2.set_fileno(d.fileno, true); };         // d's event goes to d2
    w.on_read = [&] { dispatcher::channels.erase(w.fileno); };  // its write event is dropped
    e.on_read = [&] { late.set_fileno(late_key, true); };       // a new key: nothing this pass

    timeval zero{0, 0};
    dispatcher::poll(&zero);
    EXPECT_EQ(events, (std::vector<std::string>{"a r", "c r", "d2 r", "w r", "e r"}));
    dispatcher::channels.clear();
}

// 0: the walk steps through every entry; 12 idle per group: it jumps, both
// by steps (adjacent ready keys) and by lookups (across a crowd).
INSTANTIATE_TEST_SUITE_P(crowds, sparse_dispatch, ::testing::Values(0, 12));

}  // namespace
