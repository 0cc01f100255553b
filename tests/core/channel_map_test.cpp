// Registration, the sweep and the dump of the channel map.
#include <sys/resource.h>

#include <iostream>
#include <sstream>

#include "loop_host.h"

namespace {

using capture::lines;
using expected_lines = std::vector<capture::line>;
using map_entries = std::vector<std::pair<int, dispatcher*>>;

using map_test = loop_test;

TEST_F(map_test, new_dispatcher_starts_unregistered_with_every_flag_clear) {
    const dispatcher d;
    EXPECT_EQ(d.fileno, -1);
    EXPECT_FALSE(d.accepting);
    EXPECT_FALSE(d.connected);
    EXPECT_FALSE(d.closed);
    EXPECT_FALSE(d.write_blocked);
    EXPECT_TRUE(dispatcher::channels.empty());
}

// A key holds one dispatcher, so a later registration of the same number takes the entry over,
// while one dispatcher may sit under several keys. Registering leaves the flags of the displaced
// host alone and prints nothing, which the empty lines and journal at the end prove.
TEST_F(map_test, registration_enters_replaces_and_adds_keys_silently) {
    host first("A");
    host second("B");
    first.set_fileno(7, true);
    EXPECT_EQ(first.fileno, 7);
    EXPECT_TRUE(first.connected);
    first.add_channel();  // the same key again: still one entry
    EXPECT_EQ(entries(), (map_entries{{7, &first}}));

    second.set_fileno(7, false);  // replaces; the first one keeps its flags
    EXPECT_EQ(entries(), (map_entries{{7, &second}}));
    EXPECT_TRUE(first.connected);
    EXPECT_FALSE(first.closed);

    second.set_fileno(3, true);  // a second key for the same dispatcher
    EXPECT_EQ(entries(), (map_entries{{3, &second}, {7, &second}}));

    first.set_fileno(7, false);  // set_fileno clears connected when told to
    EXPECT_FALSE(first.connected);
    EXPECT_EQ(entries(), (map_entries{{3, &second}, {7, &first}}));
    EXPECT_EQ(lines(), expected_lines{});
    EXPECT_EQ(journal(), std::vector<std::string>{});
    dispatcher::channels.clear();
}

struct range_case {
    int fd;
    bool registered;
};

void PrintTo(const range_case& c, std::ostream* os) { *os << c.fd; }

// loop_test already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class range_table : public loop_test, public ::testing::WithParamInterface<range_case> {};

TEST_P(range_table, only_descriptors_an_fd_set_can_hold_are_registered) {
    const range_case& c = GetParam();
    host existing("E", true);
    existing.set_fileno(end_at(200, true), true);
    if (c.registered) {  // the top of the range must work in a real pass
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        // The soft limit is one above the highest number a process may open: for 1023 a limit of
        // 1023 is too low and is raised to 1024. Raising it fails when the hard limit is lower
        // still.
        if (limit.rlim_cur <= static_cast<rlim_t>(c.fd)) {
            limit.rlim_cur = static_cast<rlim_t>(c.fd) + 1;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "cannot open descriptor " << c.fd;
        }
        end_at(c.fd, true);
    }
    host h("H", true);
    h.set_fileno(c.fd, true);
    EXPECT_EQ(h.fileno, c.fd);
    EXPECT_TRUE(h.connected);
    h.add_channel();

    if (c.registered) {
        EXPECT_EQ(entries(), (map_entries{{200, &existing}, {c.fd, &h}}));
        EXPECT_EQ(lines(), expected_lines{});
        capture::clear();
        pass();
        // Both hosts want only reading, so two bits are set, asked in ascending key order. Both
        // descriptors have one unread byte, so select returns 2 with 2 channels in the map.
        EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::r(c.fd),
                                           expect::backspace(), expect::calling(2), expect::selected(2, 2)}));
        EXPECT_EQ(events(), (std::vector<std::string>{"E read c=1 wb=0", "H read c=1 wb=0"}));
    } else {
        // The number is stored and connected is cleared even though the map refuses the key, so
        // existing now says c.fd while its entry remains under 200.
        existing.set_fileno(c.fd, false);  // its own earlier entry stays
        EXPECT_EQ(existing.fileno, c.fd);
        EXPECT_FALSE(existing.connected);
        EXPECT_EQ(entries(), (map_entries{{200, &existing}}));
        // One line each for h.set_fileno, h.add_channel and existing.set_fileno.
        EXPECT_EQ(lines(),
                  (expected_lines{expect::refused(c.fd), expect::refused(c.fd), expect::refused(c.fd)}));
    }
    dispatcher::channels.clear();
}

INSTANTIATE_TEST_SUITE_P(bounds, range_table,
                         ::testing::Values(range_case{-1, false}, range_case{1023, true},
                                           range_case{1024, false}, range_case{5000, false}),
                         [](const ::testing::TestParamInfo<range_case>& info) {
                             const int fd = info.param.fd;
                             return fd < 0 ? std::string("minus_one") : std::to_string(fd);
                         });

TEST_F(map_test, sweep_removes_exactly_the_closed_entries_and_nothing_else) {
    host a("A"), b("B"), c("C"), old_one("D"), new_one("E");
    a.set_fileno(3, true);
    b.set_fileno(5, true);
    c.set_fileno(9, true);
    old_one.set_fileno(12, true);
    // Key 12 passes to new_one next, so old_one is closed but no longer in the map. The sweep then
    // meets only 3 and 9 as closed, hence two lines for three closed hosts.
    a.closed = c.closed = old_one.closed = true;
    new_one.set_fileno(12, true);  // a reused number, entered before the sweep

    dispatcher::delete_closed_channels();
    EXPECT_EQ(lines(), (expected_lines{expect::deleted(), expect::deleted()}));
    EXPECT_EQ(entries(), (map_entries{{5, &b}, {12, &new_one}}));

    capture::clear();
    dispatcher::delete_closed_channels();  // nothing closed: silent, unchanged
    EXPECT_EQ(lines(), expected_lines{});
    EXPECT_EQ(entries(), (map_entries{{5, &b}, {12, &new_one}}));

    a.add_channel();  // swept, entered again, still closed: swept again
    b.closed = new_one.closed = true;
    dispatcher::delete_closed_channels();
    EXPECT_EQ(lines(), (expected_lines{expect::deleted(), expect::deleted(), expect::deleted()}));
    EXPECT_TRUE(dispatcher::channels.empty());
    EXPECT_EQ(journal(), std::vector<std::string>{});  // no hook runs
}

TEST_F(map_test, sweep_leaves_a_descriptor_closed_at_end_of_stream_open) {
    host h("H", true);
    auto [mine, peer] = socket_pair();
    h.set_fileno(mine, true);
    // The peer's shutdown makes this end readable with nothing to read. recv then returns 0 and
    // marks the host closed, but leaves the descriptor itself open.
    h.on_read = [&] {
        char buffer[4];
        EXPECT_EQ(h.recv(buffer, sizeof buffer, 0), 0);
    };
    ::shutdown(peer, SHUT_WR);

    EXPECT_EQ(pass1(), 1);
    EXPECT_TRUE(h.closed);
    EXPECT_EQ(pass1(), 1);
    EXPECT_TRUE(dispatcher::channels.empty());
    // F_GETFD fails with -1 on a number that is not open, so any other result shows that the entry
    // went without its descriptor being closed.
    EXPECT_NE(::fcntl(mine, F_GETFD), -1);
}

class dump_test : public loop_test {
protected:
    void SetUp() override {
        loop_test::SetUp();
        saved_ = std::cerr.rdbuf(out_.rdbuf());
    }
    void TearDown() override {
        // cerr outlives this fixture, so it must get its own buffer back before out_ is destroyed.
        std::cerr.rdbuf(saved_);
        // The number base belongs to cerr and not to the swapped buffer, so a std::hex set in a
        // test would otherwise last.
        std::cerr << std::dec;
        // The hosts of the test body are already destroyed here; clearing drops their pointers
        // without following them.
        dispatcher::channels.clear();
        loop_test::TearDown();
    }
    std::string dump() {
        out_.str("");
        dispatcher::dump_channels();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::streambuf* saved_ = nullptr;
};

TEST_F(dump_test, lists_every_key_ascending_in_the_stream_base) {
    EXPECT_EQ(dump(), "[]\n");
    host a("A"), b("B"), c("C");
    c.set_fileno(12, true);
    EXPECT_EQ(dump(), "[12]\n");
    b.set_fileno(5, true);
    a.set_fileno(3, true);
    b.closed = true;  // listed until swept
    EXPECT_EQ(dump(), "[3:5:12]\n");
    std::cerr << std::hex;
    // c now sits under 12 and 31, and the dump lists keys, so it shows up twice: as c and 1f in
    // hexadecimal.
    c.set_fileno(31, true);
    EXPECT_EQ(dump(), "[3:5:c:1f]\n");
    EXPECT_EQ(lines(), expected_lines{});
}

}  // namespace
