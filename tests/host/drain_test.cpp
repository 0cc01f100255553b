// A graceful stop over loopback TCP, on the manual clock: what the kernel
// queued is still accepted, a message under way is answered, a connection
// between messages closes once quiet and not before, the timeout closes the
// rest, and a second stop request ends the drain at once. Then the counters
// a listener and its loop keep.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "host_test.h"

namespace host_tests {
namespace {

// Lines are the messages: each whole one is answered "ok:LINE\n", and a
// part of one marks the connection partial until its end comes.
std::size_t answer_lines(probe& p) {
    const std::string_view in = p.input();
    std::size_t used = 0;
    for (std::size_t nl = in.find('\n'); nl != std::string_view::npos; nl = in.find('\n', used)) {
        p.write("ok:" + std::string(in.substr(used, nl + 1 - used)));
        used = nl + 1;
    }
    p.consume(used);
    p.set_activity(p.input().empty() ? activity::idle : activity::partial);
    return used;
}

class draining : public host_test {
public:
    std::vector<probe*> made;
    std::vector<ended> ends;
    std::size_t answered = 0;  // bytes of whole lines, over all connections
    const nanoseconds quiet = 500ms;

    void SetUp() override {
        host_test::SetUp();
        listen();
    }
    // A fresh listener in place of the last, its connections answering lines.
    void listen() {
        made.clear();
        ends.clear();
        server = std::make_unique<listener>(loop(), [this]() -> std::unique_ptr<connection> {
            auto p = std::make_unique<probe>(loop());
            p->data = [this](probe& c) { answered += answer_lines(c); };
            p->ends_out = &ends;
            made.push_back(p.get());
            return p;
        });
        std::string error;
        ASSERT_TRUE(server->open("127.0.0.1", 0, error)) << error;
        port = server->port();
    }
    void TearDown() override {
        server.reset();
        host_test::TearDown();
    }

    int client() {
        const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(static_cast<unsigned short>(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }
    void send(int fd, const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Passes until the server's connections hold or have answered `n` bytes.
    bool server_read(std::size_t n) {
        return pass_until([&] {
            std::size_t total = answered;
            for (probe* p : made) total += p->input().size();
            return total >= n;
        });
    }
    // Passes until the client has `n` bytes, or its end of stream came.
    std::string read_some(int fd, std::size_t n) {
        std::string got;
        pass_until([&] {
            const peer_read r = read_available(fd);
            got += r.bytes;
            return got.size() >= n || r.eof || r.error != 0;
        });
        return got;
    }
    // Passes until the client reads the end of stream (true) or a reset or
    // more bytes (false), or the limit.
    bool closed_gracefully(int fd) {
        peer_read last;
        pass_until(
            [&] {
                last = read_available(fd);
                return last.eof || last.error != 0 || !last.bytes.empty();
            },
            300);
        return last.eof && last.error == 0 && last.bytes.empty();
    }
    bool still_open(int fd) {
        pass();
        const peer_read r = read_available(fd);
        return !r.eof && r.error == 0;
    }

    std::unique_ptr<listener> server;
    int port = 0;
};

// The client connected before the stop, and its head of a message was
// under way: it is accepted, waited for (past the quiet time: it is not
// between messages), answered, and only then closed, gracefully. A client
// still in the kernel's backlog when the drain begins is accepted and
// answered too.
TEST_F(draining, a_message_under_way_is_answered_after_the_drain_began) {
    const int fd = client();
    send(fd, "hel");
    ASSERT_TRUE(server_read(3));
    const int queued = client();
    send(queued, "queued\n");

    server->begin_drain(quiet);
    EXPECT_TRUE(server->draining());
    EXPECT_EQ(server->sockets(), 0u) << "still listening";
    ASSERT_EQ(made.size(), 2u) << "what the kernel had queued was not accepted";
    EXPECT_TRUE(made[0]->draining() && made[1]->draining());

    EXPECT_EQ(read_some(queued, 10), "ok:queued\n");
    after(10 * quiet);
    EXPECT_TRUE(still_open(fd)) << "a message under way was cut";
    EXPECT_TRUE(closed_gracefully(queued));
    send(fd, "lo\n");
    EXPECT_EQ(read_some(fd, 9), "ok:hello\n");
    EXPECT_TRUE(still_open(fd)) << "closed before it was quiet";
    after(quiet);
    EXPECT_TRUE(closed_gracefully(fd));
}

// Between messages, a connection is closed once it has been quiet for the
// quiet time, counted from the drain's start or its last byte, whichever is
// later, and not a moment before: a message on its way meanwhile is
// answered.
TEST_F(draining, a_connection_between_messages_closes_once_quiet_and_not_before) {
    struct step {
        const char* name;
        nanoseconds idle_before;  // quiet already when the drain begins
        nanoseconds message_at;   // after the drain's start; 0: none
    };
    const step steps[] = {
        {"idle from the start", 0ns, 0ns},
        {"idle long before the drain", 60s, 0ns},
        {"a message during the quiet time", 0ns, 400ms},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        listen();
        const int fd = client();
        send(fd, "first\n");
        ASSERT_EQ(read_some(fd, 9), "ok:first\n");
        if (s.idle_before > 0ns) after(s.idle_before);

        server->begin_drain(quiet);
        if (s.message_at > 0ns) {
            after(s.message_at);
            send(fd, "late\n");
            EXPECT_EQ(read_some(fd, 8), "ok:late\n");
        }
        clock.advance(quiet - 1ns);  // since the drain began, or since the late answer
        EXPECT_TRUE(still_open(fd)) << "closed before it was quiet for long enough";
        EXPECT_TRUE(ends.empty());
        after(1ns);
        EXPECT_TRUE(closed_gracefully(fd)) << "not closed once quiet, or reset";
        close_kept(fd);
        ASSERT_TRUE(pass_until([&] { return server->connections() == 0; }));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].reason, close_reason::local);
    }
}

// A clock that runs: each pass of the drain's own run moves it on by a step,
// so the loop never waits in real time. At most `limit` steps, then it asks
// the loop to stop, so a drain that never ends still returns.
struct running_clock {
    running_clock(host_test& t, nanoseconds step, int limit)
        : tick(t.loop().timers(), [this, &t, step, limit] {
              if (++steps > limit) {
                  t.loop().stop();
                  return;
              }
              t.clock.advance(step);
              tick.start(0ns);
          }) {
        tick.start(0ns);
    }
    timer tick;
    int steps = 0;
};

// The timeout closes what is left, at once; the connections that ended
// before it were not waited for, and a drain whose connections all ended
// returns before its timeout.
TEST_F(draining, the_timeout_closes_what_is_left) {
    const int busy = client();
    send(busy, "never finished");
    const int idle = client();
    send(idle, "x\n");
    ASSERT_TRUE(server_read(16));
    ASSERT_EQ(read_some(idle, 5), "ok:x\n");

    const time_point began = clock.now();
    running_clock runs(*this, 100ms, 1000);
    drain_options o;
    o.quiet = quiet;
    o.timeout = 5s;
    EXPECT_EQ(server->drain(o), 1u) << "the one under way is left at the timeout";
    EXPECT_GE(clock.now() - began, 5s);
    EXPECT_LT(clock.now() - began, 5s + 200ms);
    EXPECT_EQ(server->connections(), 0u);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].reason, close_reason::local) << "the idle one, closed once quiet";
    EXPECT_EQ(ends[1].reason, close_reason::local) << "the busy one, at the timeout";
    const peer_read r = read_available(busy);
    EXPECT_TRUE(r.eof || r.error == ECONNRESET);
}

// Once the last connection has ended the drain returns, long before its timeout.
TEST_F(draining, a_drain_whose_connections_ended_returns_before_its_timeout) {
    const int fd = client();
    send(fd, "x\n");
    ASSERT_EQ(read_some(fd, 5), "ok:x\n");
    const time_point began = clock.now();
    running_clock runs(*this, 100ms, 1000);
    drain_options o;
    o.timeout = 30s;
    close_kept(fd);
    EXPECT_EQ(server->drain(o), 0u);
    EXPECT_LT(clock.now() - began, 1s) << "waited although nothing was left";
    ASSERT_EQ(ends.size(), 1u);
}

// A second stop request while draining, from the host or as a signal, ends
// the drain at once: what is left is closed without waiting for the clock.
TEST_F(draining, a_second_stop_request_ends_the_drain_at_once) {
    struct way {
        const char* name;
        void (*request)(event_loop&);
    };
    const way ways[] = {
        {"stop()", [](event_loop& l) { l.stop(); }},
        {"SIGTERM", [](event_loop&) { std::raise(SIGTERM); }},
    };
    loop().stop_on_signals();
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        listen();
        const int fd = client();
        send(fd, "under way");
        ASSERT_TRUE(server_read(9));

        const time_point began = clock.now();
        timer again(loop().timers(), [&] { w.request(loop()); });
        again.start(0ns);
        drain_options o;
        o.timeout = 30s;
        EXPECT_EQ(server->drain(o), 1u);
        EXPECT_EQ(clock.now(), began) << "waited for the clock";
        pass();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].reason, close_reason::local);
        const peer_read r = read_available(fd);
        EXPECT_TRUE(r.eof || r.error == ECONNRESET);
    }
}

// Each listener counts its newcomers and its connections' ends by reason;
// the loop counts them over all, outgoing connections' ends too.
TEST_F(draining, listener_and_loop_count_newcomers_and_ends_by_reason) {
    listener_options capped;
    capped.max_connections = 2;
    capped.policy = at_capacity::refuse;
    listener small(
        loop(), [this]() -> std::unique_ptr<connection> { return std::make_unique<probe>(loop()); }, capped);
    std::string error;
    ASSERT_TRUE(small.open("127.0.0.1", 0, error)) << error;
    const auto [mine, peer] = tcp_pair();
    probe& outgoing = adopt(mine);  // counts against the cap, and in the loop's ends

    const int a = client();
    ASSERT_TRUE(pass_until([&] { return server->stats().accepted == 1; }));
    port = small.port();
    client();
    client();  // at the cap of two, with `a` and `outgoing`: both refused
    ASSERT_TRUE(pass_until([&] { return small.stats().refused == 2; }));
    close_kept(a);  // the first listener's: end of stream
    ASSERT_TRUE(pass_until([&] { return server->connections() == 0; }));
    outgoing.close_now();
    (void)peer;

    EXPECT_EQ(server->stats().accepted, 1u);
    EXPECT_EQ(server->stats().closed[static_cast<std::size_t>(close_reason::end_of_stream)], 1u);
    EXPECT_EQ(small.stats().closed[static_cast<std::size_t>(close_reason::end_of_stream)], 0u);
    const connection_counters& all = loop().counters();
    EXPECT_EQ(all.accepted, server->stats().accepted + small.stats().accepted);
    EXPECT_EQ(all.refused, small.stats().refused);
    EXPECT_EQ(all.closed[static_cast<std::size_t>(close_reason::end_of_stream)], 1u);
    EXPECT_EQ(all.closed[static_cast<std::size_t>(close_reason::local)], 1u) << "the outgoing one";
    EXPECT_EQ(to_string(server->stats()),
              "accepted 1, refused 0, evicted 0, shed 0; closed: end of stream 1");
}

}  // namespace
}  // namespace host_tests
