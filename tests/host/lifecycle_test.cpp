// A connection's life seen from outside it: no callback of one connection
// runs inside a call another's callback made, on_drained waits for the
// socket to take the output, busy connections are not evicted, one that
// never started is still freed, no state is left behind after the end, a
// transport keeps the same bookkeeping as the plain path, and each stop
// request ends exactly one run.
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_test.h"
#include "scripted_transport.h"

namespace host_tests {
namespace {

using lifecycle = host_test;

// A probe that also writes its end into a log shared with other callbacks.
class logged : public probe {
public:
    using probe::probe;
    std::vector<std::string>* log = nullptr;
    std::string name;

protected:
    void on_closed(close_reason reason, int error) override {
        if (log != nullptr) log->push_back(name + ".on_closed");
        probe::on_closed(reason, error);
    }
};

// Where the two strings first differ, for a message shorter than 200 KB.
std::string first_difference(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

// ---- callbacks of one connection never run inside another's call

// Something A's on_data does to B that ends B: B's on_closed must wait
// until A's callback has returned.
TEST_F(lifecycle, an_end_caused_from_another_connections_callback_is_reported_after_it) {
    struct cause {
        const char* name;
        std::function<void(probe& b, int b_peer)> arrange;
        std::function<void(probe& b)> act;
        ended expected;
    };
    const cause causes[] = {
        {"close_now", [](probe&, int) {}, [](probe& b) { b.close_now(); }, {close_reason::local, 0}},
        {"evict", [](probe&, int) {}, [](probe& b) { b.evict(); }, {close_reason::evicted, 0}},
        {"a write whose send fails",
         [](probe&, int b_peer) { ASSERT_EQ(::shutdown(b_peer, SHUT_RD), 0); },
         [](probe& b) { b.write("x"); },
         {close_reason::reset, EPIPE}},
    };
    for (const cause& c : causes) {
        SCOPED_TRACE(c.name);
        auto [fa, pa] = unix_pair();
        auto [fb, pb] = unix_pair();
        std::vector<std::string> log;
        std::vector<ended>& b_ends = new_ends();
        probe& a = adopt(fa);
        logged& b = loop().make<logged>(loop());
        ASSERT_TRUE(b.adopt(fb));
        b.log = &log;
        b.name = "B";
        b.ends_out = &b_ends;
        c.arrange(b, pb);
        a.data = [&](probe& self) {
            log.push_back("A.on_data begin");
            c.act(b);
            log.push_back("A.on_data end");
            self.consume(self.input().size());
        };
        ASSERT_EQ(::write(pa, "x", 1), 1);
        EXPECT_TRUE(pass_until([&] { return !b_ends.empty(); }, 20));
        EXPECT_EQ(log, (std::vector<std::string>{"A.on_data begin", "A.on_data end", "B.on_closed"}));
        EXPECT_EQ(b_ends, std::vector<ended>{c.expected});
        a.close_now();
        pass(2);
    }
}

// A relay: A's input goes to B; B's on_drained pulls what A still holds.
// If B's on_drained ran inside the write A's on_data makes, it would pull
// and send the bytes that write had just queued a second time.
TEST_F(lifecycle, a_relay_between_two_connections_delivers_every_byte_once_in_order) {
    connection_options to_relay;
    to_relay.input_capacity = 4096;
    to_relay.receive_buffer = 4096;
    connection_options from_relay;
    from_relay.output_capacity = 16384;
    from_relay.high_watermark = 16384;
    from_relay.low_watermark = 4096;
    from_relay.send_buffer = 4096;
    auto [fa, pa] = unix_pair();  // A first: its events come first in a pass
    auto [fb, pb] = unix_pair();
    set_send_buffer(pa, 4096);
    probe& a = adopt(fa, to_relay);
    probe& b = adopt(fb, from_relay);
    const auto relay = [&a, &b] {
        const std::size_t n = a.input().size();
        if (n != 0 && b.write(a.input().data(), n)) a.consume(n);
    };
    a.data = [&](probe&) { relay(); };
    b.drained = [&](probe&) { relay(); };

    const std::string data = pattern(200 * 1024);
    std::size_t sent = 0;
    std::string got;
    for (int i = 0; i < 20000 && got.size() < data.size(); ++i) {
        if (sent < data.size()) {
            const ssize_t n = ::send(pa, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        pass();
        char buffer[3000];  // a slow reader: B's socket and queue fill, then drain
        const ssize_t n = ::recv(pb, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(sent, data.size());
    EXPECT_TRUE(got == data) << first_difference(got, data);
    EXPECT_GT(b.partial_writes(), 0u) << "B's socket never filled: the relay was not exercised";
}

// ---- on_drained waits for the socket

// The peer reads nothing and the socket is full; a write made outside
// every callback must not call on_drained inside it, nor may on_drained
// come at all before the peer has read.
TEST_F(lifecycle, on_drained_comes_once_the_peer_has_read_never_inside_a_write) {
    struct place {
        const char* name;
        bool from_timer;
    };
    const place places[] = {{"between passes", false}, {"from a timer callback", true}};
    for (const place& w : places) {
        SCOPED_TRACE(w.name);
        connection_options o;
        o.send_buffer = 4096;
        auto [fd, peer] = unix_pair();
        probe& p = adopt(fd, o);
        bool inside_write = false;
        bool drained_inside_write = false;
        bool peer_has_read = false;
        int drains_before_the_peer_read = 0;
        std::size_t output_at_early_drain = 0;
        p.drained = [&](probe& c) {
            if (inside_write) drained_inside_write = true;
            if (!peer_has_read) {
                ++drains_before_the_peer_read;
                output_at_early_drain = c.output_size();
            }
        };
        const std::string chunk = pattern(1024);
        std::string written;
        for (int i = 0; i < 1000 && p.output_size() == 0; ++i) {  // until a send is cut short
            ASSERT_TRUE(p.write(chunk));
            written += chunk;
        }
        ASSERT_GT(p.output_size(), 0u);
        ASSERT_LE(p.output_size(), o.low_watermark);
        pass(2);

        const auto write_more = [&] {
            inside_write = true;
            EXPECT_TRUE(p.write(chunk));
            inside_write = false;
            written += chunk;
        };
        timer later(loop().timers(), write_more);
        if (w.from_timer) {
            later.start(0ns);
            pass();
            ASSERT_FALSE(later.pending());
        } else {
            write_more();
        }
        pass(3);
        EXPECT_FALSE(drained_inside_write);
        EXPECT_EQ(drains_before_the_peer_read, 0)
            << "with " << output_at_early_drain << " bytes queued and the socket still full";

        peer_has_read = true;
        std::string got;
        EXPECT_TRUE(pass_until([&] {
            got += read_available(peer).bytes;
            return p.output_size() == 0 && got.size() >= written.size();
        }));
        EXPECT_TRUE(got == written) << first_difference(got, written);
        EXPECT_EQ(p.drains, 1);
        p.close_now();
        pass(2);
    }
}

// ---- eviction spares busy connections

// Every connection is busy, one of them opened a moment ago and not read
// from: the newcomer is refused, nobody is evicted.
TEST_F(lifecycle, at_the_cap_a_busy_connection_just_opened_is_not_evicted) {
    struct crowd {
        const char* name;
        bool older_one_read_from;  // the first accepted stall_after earlier, and heard from
    };
    const crowd crowds[] = {{"all just opened", false}, {"one just opened beside an older one", true}};
    for (const crowd& cr : crowds) {
        SCOPED_TRACE(cr.name);
        std::vector<probe*> made;
        std::vector<ended> ends;
        listener_options lo;
        lo.max_connections = 2;
        listener l(
            loop(),
            [&]() -> std::unique_ptr<connection> {
                auto p = std::make_unique<probe>(loop());
                p->opened = [](probe& c) { c.set_activity(activity::busy); };
                p->ends_out = &ends;
                made.push_back(p.get());
                return p;
            },
            lo);
        std::string error;
        ASSERT_TRUE(l.open("127.0.0.1", 0, error)) << error;
        const auto client = [&] {
            const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(static_cast<unsigned short>(l.port()));
            EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            return fd;
        };
        const int first = client();
        ASSERT_TRUE(pass_until([&] { return made.size() == 1; }, 200));
        if (cr.older_one_read_from) {
            ASSERT_EQ(::write(first, "x", 1), 1);
            ASSERT_TRUE(pass_until([&] { return !made[0]->received.empty(); }, 200));
            clock.advance(connection_options{}.stall_after);
        }
        client();
        ASSERT_TRUE(pass_until([&] { return made.size() == 2; }, 200));
        for (probe* p : made) ASSERT_EQ(p->marked_activity(), activity::busy);

        const int newcomer = client();
        ASSERT_TRUE(pass_until([&] { return made.size() == 3 || l.stats().refused == 1; }, 200));
        EXPECT_EQ(l.stats().refused, 1u);
        EXPECT_EQ(l.stats().evicted, 0u);
        EXPECT_TRUE(ends.empty()) << "a busy connection was evicted";
        EXPECT_EQ(made.size(), 2u);
        EXPECT_TRUE(pass_until(
            [&] {
                const peer_read r = read_available(newcomer);
                return r.eof || r.error == ECONNRESET;
            },
            200))
            << "the newcomer is left hanging";
        l.close_connections();
        pass(2);
    }
}

// ---- a connection that never started

TEST_F(lifecycle, a_connection_that_never_started_is_closed_once_and_freed) {
    struct beginning {
        const char* name;
        std::function<void(probe&)> attempt;
    };
    const beginning beginnings[] = {
        {"never started", [](probe&) {}},
        {"connect_to an empty host",
         [](probe& p) {
             errno = 0;
             EXPECT_FALSE(p.connect_to("", 80));
             EXPECT_EQ(errno, EINVAL);
         }},
        {"adopt refused", [](probe& p) { EXPECT_FALSE(p.adopt(-1)); }},
    };
    for (const beginning& b : beginnings) {
        SCOPED_TRACE(b.name);
        std::vector<ended>& ends = new_ends();
        for (int i = 0; i < 100; ++i) {
            probe& p = make();
            p.ends_out = &ends;
            if (i == 0) {
                EXPECT_FALSE(p.is_open()) << "open before it started";
            }
            b.attempt(p);
            p.close_now();
            p.close_now();
        }
        EXPECT_EQ(ends, std::vector<ended>(100, ended{close_reason::local, 0}));
        pass(2);
        loop().free_swept();
        EXPECT_EQ(loop().owned(), 0u);
    }
}

// ---- nothing is left behind after the end

TEST_F(lifecycle, no_state_is_left_behind_after_the_end) {
    struct way {
        const char* name;
        bool over_transport;
        std::function<void(scripted&)> script;
        std::function<void(lifecycle&, probe&, int peer)> end;
        ended expected;
    };
    const way ways[] = {
        {"the handshake times out",
         true,
         [](scripted& s) { s.handshake_blocks = true; },
         [](lifecycle& t, probe& p, int) {
             ASSERT_TRUE(p.is_handshaking());
             t.after(connection_options{}.handshake_timeout);
         },
         {close_reason::handshake_timeout, ETIMEDOUT}},
        {"the handshake fails",
         true,
         [](scripted& s) {
             s.handshakes = {{transport_status::want_read, 0, 0}, {transport_status::broken, 0, 0}};
         },
         [](lifecycle& t, probe& p, int peer) {
             ASSERT_TRUE(p.is_handshaking());
             ASSERT_EQ(::write(peer, "x", 1), 1);
             t.pass();  // one only: the pass after next frees the connection
         },
         {close_reason::tls_failed, 0}},
        {"close_now with output still going out after close_after_send",
         false,
         nullptr,
         [](lifecycle&, probe& p, int) {
             set_send_buffer(p.fileno, 4096);
             ASSERT_TRUE(p.write(pattern(30000)));
             ASSERT_GT(p.output_size(), 0u);
             p.close_after_send();
             ASSERT_TRUE(p.is_closing());
             p.close_now();
         },
         {close_reason::local, 0}},
        {"close_now while lingering after close_after_send",
         false,
         nullptr,
         [](lifecycle&, probe& p, int) {
             p.close_after_send();
             ASSERT_TRUE(p.is_closing());
             p.close_now();
         },
         {close_reason::local, 0}},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        auto [fd, peer] = unix_pair();
        std::vector<ended>& ends = new_ends();
        probe& p = make();
        p.ends_out = &ends;
        if (w.over_transport) {
            auto layer = std::make_unique<scripted>();
            w.script(*layer);
            ASSERT_TRUE(p.set_transport(std::move(layer)));
        }
        ASSERT_TRUE(p.adopt(fd));
        w.end(*this, p, peer);
        EXPECT_EQ(ends, std::vector<ended>{w.expected});
        EXPECT_FALSE(p.is_open());
        EXPECT_FALSE(p.is_handshaking());
        EXPECT_FALSE(p.is_closing());
        EXPECT_FALSE(p.is_connecting());
        EXPECT_EQ(loop().handshaking(), 0u) << "still counted as handshaking";
        pass(2);
    }
    // A connection its owner destroys in the middle of its handshake, without
    // a close (which leaves its socket to the owner).
    auto [fd, peer] = unix_pair();
    {
        probe owned(loop());
        auto layer = std::make_unique<scripted>();
        layer->handshake_blocks = true;
        ASSERT_TRUE(owned.set_transport(std::move(layer)));
        ASSERT_TRUE(owned.adopt(fd));
        EXPECT_EQ(loop().handshaking(), 1u);
    }
    EXPECT_EQ(loop().handshaking(), 0u);
    dispatcher::channels.erase(fd);
    ::close(fd);
}

// ---- a transport keeps the plain path's bookkeeping

TEST_F(lifecycle, over_a_transport_reads_and_sends_count_for_eviction_as_on_the_plain_path) {
    struct path {
        const char* name;
        bool over_transport;
    };
    const path paths[] = {{"plain", false}, {"transport", true}};
    for (const path& via : paths) {
        SCOPED_TRACE(via.name);
        auto [fd, peer] = unix_pair();
        probe& p = make();
        if (via.over_transport) {
            ASSERT_TRUE(p.set_transport(std::make_unique<scripted>()));
        }
        ASSERT_TRUE(p.adopt(fd));
        ASSERT_EQ(p.opens, 1);
        ASSERT_TRUE(p.just_opened());

        ASSERT_EQ(::write(peer, "request", 7), 7);
        pass();
        ASSERT_EQ(p.received, "request");
        EXPECT_FALSE(p.just_opened()) << "read from, yet counted as not read yet";

        // An answer the kernel takes whole and the peer never reads.
        p.set_activity(activity::busy);
        ASSERT_TRUE(p.write(pattern(2000)));
        ASSERT_EQ(p.output_size(), 0u);
        int unsent = 0;
        ASSERT_EQ(::ioctl(p.fileno, SIOCOUTQ, &unsent), 0);
        ASSERT_GT(unsent, 0);
        EXPECT_EQ(p.eviction_class(), activity::busy) << "stalled before stall_after";
        after(connection_options{}.stall_after);
        EXPECT_EQ(p.eviction_class(), activity::idle) << "the kernel holds unsent bytes";
        p.close_now();
        pass(2);
    }
}

// ---- each stop request ends exactly one run

struct stop_case {
    const char* name;
    bool before_run;  // else from a timer of the first run
    bool by_signal;
    friend void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }
};

class stopping : public host_test, public ::testing::WithParamInterface<stop_case> {};

// Fires at every pass (it is always due, so no pass waits); after `limit`
// passes it stops the loop itself, so a run that missed its stop request
// still ends.
struct guard_timer {
    guard_timer(event_loop& loop, int limit)
        : t(loop.timers(), [this, &loop, limit] {
              if (++passes >= limit) {
                  hit = true;
                  loop.stop();
                  return;
              }
              t.start(0ns);
          }) {
        t.start(0ns);
    }
    timer t;
    int passes = 0;
    bool hit = false;
};

TEST_P(stopping, a_stop_request_ends_one_run_and_the_next_runs_again) {
    const stop_case& s = GetParam();
    if (s.by_signal) loop().stop_on_signals();
    const auto request = [&] {
        if (s.by_signal) {
            std::raise(SIGTERM);
        } else {
            loop().stop();
        }
    };
    {
        guard_timer guard(loop(), 100);
        timer in_run(loop().timers(), request);
        if (s.before_run) {
            request();
        } else {
            in_run.start(0ns);
        }
        EXPECT_EQ(loop().run(), 0);
        EXPECT_FALSE(guard.hit) << "the stop request was lost: the run went on";
    }
    guard_timer guard(loop(), 100);
    int fired = 0;
    timer own_stop(loop().timers(), [&] {
        ++fired;
        loop().stop();
    });
    own_stop.start(0ns);
    EXPECT_EQ(loop().run(), 0);
    EXPECT_EQ(fired, 1) << "the next run returned without running";
    EXPECT_FALSE(guard.hit) << "the next run missed its own stop";
}

INSTANTIATE_TEST_SUITE_P(lifecycle, stopping,
                         ::testing::Values(stop_case{"stop_before_run", true, false},
                                           stop_case{"sigterm_before_run", true, true},
                                           stop_case{"sigterm_from_a_timer", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An exception from a callback reaches the caller of the pass untouched,
// and leaves the loop as it was: the next pass still sends what callbacks
// write, and ends are still reported after them, not inside.
TEST_F(lifecycle, a_callback_that_throws_leaves_the_loop_working) {
    auto [fa, pa] = unix_pair();
    auto [fb, pb] = unix_pair();
    probe& a = adopt(fa);
    probe& b = adopt(fb);
    bool thrown = false;
    a.data = [&](probe& self) {
        self.consume(self.input().size());
        if (!thrown) {
            thrown = true;
            b.write("lost?");
            throw std::runtime_error("protocol fault");
        }
        b.write("later");
    };
    ASSERT_EQ(::write(pa, "x", 1), 1);
    EXPECT_THROW(pass(), std::runtime_error);
    pass();  // what the throwing callback left goes out now
    EXPECT_EQ(read_available(pb).bytes, "lost?");
    ASSERT_EQ(::write(pa, "y", 1), 1);
    pass();
    EXPECT_EQ(read_available(pb).bytes, "later") << "sent at the callback's end, as before the throw";
}

}  // namespace
}  // namespace host_tests
