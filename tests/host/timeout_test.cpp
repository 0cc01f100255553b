// A connection's timeouts on the manual clock, and a client's connect: its
// timeout, refusal and success.
#include <string>
#include <vector>

#include "host_test.h"

namespace host_tests {
namespace {

// Output the peer does not take: more than its buffers hold.
void block_output(probe& p) {
    set_send_buffer(p.fileno, 4096);
    ASSERT_TRUE(p.write(pattern(30000)));
    ASSERT_GT(p.output_size(), 0u);
}

class timeouts : public host_test {
protected:
    // Adopts `fd` with a 5 s write timeout and output stuck behind its peer;
    // the connection's end goes to `ends`.
    probe& stalled_writer(int fd, std::vector<ended>& ends) {
        probe& p = adopt(fd);
        p.ends_out = &ends;
        p.set_write_timeout(5s);
        block_output(p);
        return p;
    }
};

TEST_F(timeouts, each_kind_ends_the_connection_when_it_passes) {
    struct kind {
        const char* name;
        std::function<void(timeouts&, probe&)> arrange;
        close_reason reason;
    };
    const kind kinds[] = {
        {"idle", [](timeouts&, probe& p) { p.set_idle_timeout(5s); }, close_reason::idle_timeout},
        {"read", [](timeouts&, probe& p) { p.set_read_timeout(5s); }, close_reason::read_timeout},
        {"write stall",
         [](timeouts&, probe& p) {
             p.set_write_timeout(5s);
             block_output(p);
         },
         close_reason::write_timeout},
        {"deadline", [](timeouts& t, probe& p) { p.set_deadline(t.clock.now() + 5s); },
         close_reason::deadline},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        auto [fd, peer] = unix_pair();
        std::vector<ended>& ends = new_ends();
        probe& p = adopt(fd);
        p.ends_out = &ends;
        k.arrange(*this, p);
        after(5s - 1ns);
        EXPECT_TRUE(ends.empty()) << "ended early";
        after(1ns);
        EXPECT_EQ(ends, (std::vector<ended>{{k.reason, 0}}));
        EXPECT_EQ(p.timeouts, std::vector<close_reason>{k.reason});
    }
}

// A timeout as long as the type holds is never, not at once: added to the
// clock's reading it would wrap round to the far past.
TEST_F(timeouts, one_as_long_as_the_clock_holds_never_comes) {
    struct kind {
        const char* name;
        void (*set)(connection_options& o);
        void (*arrange)(probe& p);
    };
    const kind kinds[] = {
        {"idle", [](connection_options& o) { o.idle_timeout = nanoseconds::max(); }, [](probe&) {}},
        {"read", [](connection_options& o) { o.read_timeout = nanoseconds::max(); }, [](probe&) {}},
        {"write stall", [](connection_options& o) { o.write_timeout = nanoseconds::max(); },
         [](probe& p) { block_output(p); }},
        {"linger", [](connection_options& o) { o.linger = nanoseconds::max(); },
         [](probe& p) { p.close_after_send(); }},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        auto [fd, peer] = unix_pair();
        connection_options o;
        k.set(o);
        probe& p = adopt(fd, o);
        std::vector<ended>& ends = new_ends();
        p.ends_out = &ends;
        k.arrange(p);
        after(1ns);
        after(std::chrono::hours(24 * 365));
        EXPECT_TRUE(ends.empty()) << "ended: " << (ends.empty() ? "" : to_string(ends.front().reason));
        p.close_now();
    }
}

// Reads only stamp the time; the one timer moves when it fires and finds
// the connection was not idle after all.
TEST_F(timeouts, reading_refreshes_the_idle_timeout_without_moving_the_timer) {
    auto [fd, peer] = unix_pair();
    connection_options o;
    o.idle_timeout = 5s;
    const time_point start = clock.now();
    probe& p = adopt(fd, o);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    ASSERT_EQ(loop().timers().size(), 1u);
    ASSERT_EQ(loop().timers().next_due(), start + 5s);

    for (int i = 1; i <= 4; ++i) {
        clock.advance(1s);
        ASSERT_EQ(::write(peer, "x", 1), 1);
        pass();
        EXPECT_EQ(loop().timers().size(), 1u);
        EXPECT_EQ(loop().timers().next_due(), start + 5s) << "a read moved the timer";
    }
    EXPECT_EQ(p.received, "xxxx");
    after(1s);  // the timer fires at 5 s and finds the last read at 4 s
    EXPECT_TRUE(p.is_open());
    EXPECT_EQ(loop().timers().size(), 1u);
    EXPECT_EQ(loop().timers().next_due(), start + 9s);
    after(4s - 1ns);
    EXPECT_TRUE(ends.empty());
    after(1ns);
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::idle_timeout, 0}}));
}

TEST_F(timeouts, progress_on_output_restarts_the_write_timeout) {
    auto [fd, peer] = unix_pair();
    std::vector<ended>& ends = new_ends();
    probe& p = stalled_writer(fd, ends);
    clock.advance(3s);
    ASSERT_FALSE(read_available(peer).bytes.empty());  // the socket takes some more
    const std::size_t queued = p.output_size();
    pass();
    ASSERT_LT(p.output_size(), queued);
    ASSERT_GT(p.output_size(), 0u);
    after(4s);  // 7 s from the start, 4 s after the progress
    EXPECT_TRUE(ends.empty());
    after(1s);
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::write_timeout, 0}}));
}

TEST_F(timeouts, on_timeout_returning_true_keeps_the_connection) {
    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    p.set_idle_timeout(5s);
    int spared = 0;
    p.timed_out = [&spared](probe& c, close_reason) {
        if (++spared == 1) return true;  // the first: dealt with, the clocks start over
        c.write("bye\n");                // the second: a last word
        c.close_after_send();
        return true;
    };
    after(5s);
    EXPECT_TRUE(ends.empty());
    after(5s - 1ns);
    EXPECT_EQ(spared, 1);
    after(1ns);
    EXPECT_EQ(spared, 2);
    const peer_read r = read_available(peer);
    EXPECT_EQ(r.bytes, "bye\n");
    EXPECT_TRUE(r.eof);
    EXPECT_TRUE(ends.empty()) << "lingers until the peer closes";
    close_kept(peer);
    pass();
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::local, 0}}));
}

// Output stuck behind a peer that does not read: the protocol deals with the
// write timeout by closing after send, and that close gets a whole period
// before the timeout is asked about again.
TEST_F(timeouts, a_write_timeout_dealt_with_by_closing_rearms_for_another_period) {
    auto [fd, peer] = unix_pair();
    std::vector<ended>& ends = new_ends();
    probe& p = stalled_writer(fd, ends);
    int asked = 0;
    p.timed_out = [&asked](probe& c, close_reason) {
        if (++asked > 1) return false;
        c.close_after_send();
        return true;
    };
    after(5s);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(p.state(), phase::closing);
    pass(3);
    after(5s - 1ns);
    EXPECT_EQ(asked, 1) << "asked again before another period";
    EXPECT_TRUE(ends.empty());
    after(1ns);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::write_timeout, 0}}));
}

TEST_F(timeouts, a_deadline_the_protocol_deals_with_fires_once) {
    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);
    p.timed_out = [](probe&, close_reason) { return true; };
    p.set_deadline(clock.now() + 1s);
    after(1s);
    after(1s);
    pass();
    EXPECT_EQ(p.timeouts, std::vector<close_reason>{close_reason::deadline});
    EXPECT_TRUE(p.is_open());
    EXPECT_TRUE(loop().timers().empty()) << "nothing is left to time";
}

// A port bound but not listening: a connect to it is refused.
int bound_port(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return port_of(fd);
}

TEST_F(timeouts, a_connect_to_a_closed_port_is_refused) {
    int holder = -1;
    const int port = bound_port(holder);
    keep(holder);
    ASSERT_GT(port, 0);
    probe& p = make();
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    ASSERT_TRUE(p.connect_to("127.0.0.1", port));
    ASSERT_TRUE(pass_until([&] { return !ends.empty(); }, 100));
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::refused, ECONNREFUSED}}));
    EXPECT_EQ(p.connects, 0);
}

TEST_F(timeouts, a_connect_that_never_completes_times_out) {
    // A backlog of none, filled: the listener drops further handshakes.
    const int server = keep(tcp_listener(0));
    ASSERT_GE(server, 0);
    const sockaddr_in address = loopback(port_of(server));
    for (int i = 0; i < 2; ++i) {
        const int filler = keep(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    connection_options o;
    o.connect_timeout = 5s;
    probe& p = make(o);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    ASSERT_TRUE(p.connect_to("127.0.0.1", port_of(server)));
    pass(3);
    ASSERT_TRUE(p.is_connecting()) << "the handshake completed: the backlog was not full";
    after(5s - 1ns);
    EXPECT_TRUE(ends.empty());
    after(1ns);
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::connect_timeout, ETIMEDOUT}}));
    EXPECT_EQ(p.connects, 0);
}

TEST_F(timeouts, a_connect_that_succeeds_carries_data_both_ways) {
    const int server = keep(tcp_listener(4));
    ASSERT_GE(server, 0);
    probe& p = make();
    ASSERT_TRUE(p.connect_to("127.0.0.1", port_of(server)));
    EXPECT_TRUE(p.write("early "));  // queued until the connect completes
    ASSERT_TRUE(pass_until([&] { return p.connects == 1; }, 100));
    EXPECT_FALSE(p.is_connecting());
    const int accepted = keep(::accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(p.write("bird"));
    std::string got;
    EXPECT_TRUE(pass_until(
        [&] {
            got += read_available(accepted).bytes;
            return got == "early bird";
        },
        100))
        << got;
    ASSERT_EQ(::write(accepted, "worm", 4), 4);
    ASSERT_TRUE(pass_until([&] { return p.received == "worm"; }, 100));
    EXPECT_TRUE(p.ends.empty());
}

TEST_F(timeouts, connect_to_something_neither_an_address_nor_a_name_starts_nothing) {
    const std::pair<const char*, int> targets[] = {
        {"", 80}, {nullptr, 80}, {"localhost", 70000}, {"127.0.0.1", -1}};
    for (const auto& [host, port] : targets) {
        SCOPED_TRACE(host != nullptr ? host : "(null)");
        probe p(loop());
        errno = 0;
        EXPECT_FALSE(p.connect_to(host, port));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(p.state(), phase::unstarted) << "no lookup began";
        EXPECT_TRUE(dispatcher::channels.empty());
        EXPECT_TRUE(p.ends.empty());
    }
}

}  // namespace
}  // namespace host_tests
