// The loop's descriptor budget under a listener's cap: a relay-like factory
// whose every accepted connection connects out once, to a backend socket
// that only lets the kernel complete connects. The cap bounds both kinds
// together; at it a newcomer evicts a whole pair or is refused. And each
// descriptor is given back however its connection ends.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host_test.h"

namespace host_tests {
namespace {

// One side of a relayed pair: whichever ends first closes the other at once.
class half : public connection {
public:
    half(event_loop& loop, int backend_port) : connection(loop), backend_port_(backend_port) {}
    ~half() override {
        if (registry != nullptr) registry->erase(std::find(registry->begin(), registry->end(), this));
    }
    std::vector<half*>* registry = nullptr;  // the loop frees an ended one: it leaves the list then
    half* partner = nullptr;
    bool connected_out = false;
    bool ended = false;
    close_reason reason = close_reason::local;

protected:
    void on_open() override {  // a front: connect out to the backend
        half& back = loop().make<half>(loop(), 0);
        back.partner = this;
        partner = &back;
        EXPECT_TRUE(back.connect_to("127.0.0.1", backend_port_));
    }
    void on_connected() override { connected_out = true; }
    void on_closed(close_reason r, int) override {
        ended = true;
        reason = r;
        if (partner != nullptr) {
            half* other = partner;
            partner = nullptr;
            other->partner = nullptr;
            other->close_now();
        }
    }

private:
    int backend_port_;
};

class budget : public host_test {
public:
    std::vector<half*> fronts;  // the listener's, until the loop frees them
    std::size_t most_held = 0;

    std::unique_ptr<listener> open_relay(const listener_options& o, int backend_port) {
        auto l = std::make_unique<listener>(
            loop(),
            [this, backend_port]() -> std::unique_ptr<connection> {
                auto f = std::make_unique<half>(loop(), backend_port);
                fronts.push_back(f.get());
                f->registry = &fronts;
                return f;
            },
            o);
        std::string error;
        EXPECT_TRUE(l->open("127.0.0.1", 0, error)) << error;
        return l;
    }

    // Passes until `done`, noting the most descriptors held at any point.
    template <class Done>
    bool watch_until(Done done) {
        return pass_until([&] {
            const std::size_t held = loop().descriptors().held();
            if (held > most_held) most_held = held;
            return done();
        });
    }
};

TEST_F(budget, the_cap_bounds_accepted_and_outgoing_descriptors_together) {
    struct room {
        const char* name;
        std::size_t cap;
        at_capacity policy;
        int outgoing_first;  // connected out by the host before any client
        std::size_t pairs;   // open at the end
    };
    const room rooms[] = {
        {"even cap, refusing", 6, at_capacity::refuse, 0, 3},
        {"odd cap, refusing: no client is taken without room for its partner", 7, at_capacity::refuse, 0, 3},
        {"even cap, evicting whole pairs", 6, at_capacity::evict, 0, 3},
        {"odd cap, evicting", 7, at_capacity::evict, 0, 3},
        {"the host's own outgoing connections count too", 6, at_capacity::refuse, 2, 2},
    };
    const int clients = 8;
    for (const room& r : rooms) {
        SCOPED_TRACE(r.name);
        fronts.clear();
        most_held = 0;
        const int backend = keep(tcp_listener(64));
        ASSERT_GE(backend, 0);
        for (int i = 0; i < r.outgoing_first; ++i)
            ASSERT_TRUE(loop().make<half>(loop(), 0).connect_to("127.0.0.1", port_of(backend)));
        listener_options o;
        o.max_connections = r.cap;
        o.policy = r.policy;
        auto l = open_relay(o, port_of(backend));
        pass();  // the loop's own eventfd opens with its first pass
        const int before = open_descriptors();
        for (int i = 0; i < clients; ++i) {
            const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(static_cast<unsigned short>(l->port()));
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            const unsigned long seen = l->stats().accepted + l->stats().refused;
            ASSERT_TRUE(watch_until([&] { return l->stats().accepted + l->stats().refused > seen; }));
            clock.advance(std::chrono::seconds(2));  // the older pairs quiet longer, none just opened
            // Every client taken got its partner: outgoing connections are never refused.
            for (half* f : fronts)
                if (!f->ended) {
                    ASSERT_NE(f->partner, nullptr);
                    EXPECT_TRUE(watch_until([&] { return f->partner->connected_out; }));
                }
            // The relay's own descriptors: the loop's count is the real one.
            EXPECT_EQ(static_cast<std::size_t>(open_descriptors() - before - (i + 1)),
                      loop().descriptors().held() - r.outgoing_first);
        }
        EXPECT_LE(most_held, r.cap);
        EXPECT_EQ(l->newcomer_cost(), 2u);
        EXPECT_EQ(l->connections(), r.pairs);
        EXPECT_EQ(loop().descriptors().held(), 2 * r.pairs + r.outgoing_first);
        const listener_stats& s = l->stats();
        if (r.policy == at_capacity::refuse) {
            EXPECT_EQ(s.accepted, r.pairs);
            EXPECT_EQ(s.refused, clients - r.pairs);
            EXPECT_EQ(s.evicted, 0u);
        } else {
            EXPECT_EQ(s.accepted, static_cast<unsigned long>(clients));
            EXPECT_EQ(s.evicted, clients - r.pairs);
            EXPECT_EQ(s.refused, 0u);
            // The newest stay; the evicted went with their partners and are freed.
            ASSERT_EQ(fronts.size(), r.pairs);
            for (half* f : fronts) EXPECT_FALSE(f->ended);
        }
        l->close_connections();
        l.reset();
        loop().close_all();
        pass(2);
        EXPECT_EQ(loop().descriptors().held(), 0u);
        EXPECT_EQ(loop().owned(), 0u);
        close_kept(backend);
    }
}

TEST_F(budget, a_descriptor_goes_back_however_its_connection_ends) {
    struct way {
        const char* name;
        close_reason reason;
    };
    const way ways[] = {
        {"a refused connect", close_reason::refused},
        {"the peer's end of stream", close_reason::end_of_stream},
        {"close_now", close_reason::local},
        {"the peer's reset", close_reason::reset},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        std::vector<ended>& ends = new_ends();
        probe& p = make();
        p.ends_out = &ends;
        int peer = -1;
        if (w.reason == close_reason::refused) {
            const int unused = tcp_listener(1);
            const unsigned short port = port_of(unused);
            ::close(unused);  // nobody listens there now
            ASSERT_TRUE(p.connect_to("127.0.0.1", port));
        } else {
            const auto [fd, other] = tcp_pair();
            peer = other;
            ASSERT_TRUE(p.adopt(fd));
        }
        EXPECT_EQ(loop().descriptors().held(), 1u);
        if (w.reason == close_reason::end_of_stream) ::shutdown(peer, SHUT_WR);
        if (w.reason == close_reason::reset) close_kept(peer, true);
        if (w.reason == close_reason::local) p.close_now();
        ASSERT_TRUE(pass_until([&] { return !ends.empty(); }));
        EXPECT_EQ(ends[0].reason, w.reason);
        EXPECT_EQ(loop().descriptors().held(), 0u);
        pass(2);
    }
}

}  // namespace
}  // namespace host_tests
