// Half-close: the peer's end of stream with and without the half_close
// option, shutdown_write, both in either order, timeouts meanwhile, a relay
// that passes the end on, and the same through a transport.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host_test.h"
#include "scripted_transport.h"

namespace host_tests {
namespace {

connection_options with_half_close(bool on = true) {
    connection_options o;
    o.half_close = on;
    return o;
}

// A transport that the test keeps: every call goes to its scripted one.
class borrowed : public transport {
public:
    explicit borrowed(scripted& s) : s_(s) {}
    bool start(int fd, bool server) override { return s_.start(fd, server); }
    transport_result handshake() override { return s_.handshake(); }
    transport_result read(char* buffer, std::size_t size) override { return s_.read(buffer, size); }
    transport_result write(const char* data, std::size_t size) override { return s_.write(data, size); }
    transport_result shutdown() override { return s_.shutdown(); }
    bool buffered_input() const override { return s_.buffered_input(); }
    const std::string& error_text() const override { return s_.error_text(); }

private:
    scripted& s_;
};

// What a probe was told, kept by the fixture: the loop frees the probe
// once it has ended, and one still open at tear-down reports then.
struct told {
    std::vector<ended> ends;
    std::string order;  // as probe::order_out writes it
    int peer_ends() const { return static_cast<int>(std::count(order.begin(), order.end(), 'p')); }
};

class half_close : public host_test {
protected:
    told& watch(probe& p) {
        told& t = told_.emplace_back();
        p.ends_out = &t.ends;
        p.order_out = &t.order;
        return t;
    }

    // A scripted transport that outlives its connection, to be looked at after the end.
    scripted& kept_transport() { return transports_.emplace_back(); }

private:
    std::deque<told> told_;
    std::deque<scripted> transports_;
};

// What the test's end of a socket has seen so far.
struct peer_view {
    std::string bytes;
    bool eof = false;
    int error = 0;
    void take(int fd) {
        const peer_read r = read_available(fd);
        bytes += r.bytes;
        eof = eof || r.eof;
        if (r.error != 0) error = r.error;
    }
};

// The peer asks and ends its side; the connection answers, from on_data,
// from on_peer_end, or later from outside every callback, and ends its own
// side with shutdown_write where half_close lets it.
TEST_F(half_close, the_peers_end_with_and_without_the_option) {
    struct answer_case {
        const char* name;
        bool half_close;
        const char* answer_from;  // "data", "peer end" or "outside"
        std::string order;        // the callbacks, as probe::order writes them
    };
    const answer_case cases[] = {
        // Unchanged: the end of stream ends it once the answer went out, and
        // on_peer_end never comes.
        {"default, answered in on_data", false, "data", "odc"},
        {"half_close, answered in on_peer_end", true, "peer end", "odpc"},
        {"half_close, answered later from outside", true, "outside", "odpc"},
    };
    for (const answer_case& k : cases) {
        SCOPED_TRACE(k.name);
        auto [fd, peer] = unix_pair();
        probe& p = make(with_half_close(k.half_close));
        told& t = watch(p);
        const std::string answer_from = k.answer_from;
        p.data = [&](probe& c) {
            c.received.append(c.input());
            c.consume(c.input().size());
            if (answer_from == "data") c.write("answer");
        };
        p.peer_end = [&](probe& c) {
            EXPECT_EQ(c.received, "question") << "on_peer_end before the last on_data";
            EXPECT_TRUE(c.loop().in_callback());
            EXPECT_EQ(c.state(), phase::open);
            EXPECT_TRUE(c.peer_closed());
            if (answer_from == "peer end") {
                EXPECT_TRUE(c.write("answer"));
                c.shutdown_write();
                EXPECT_FALSE(c.write("more")) << "a write after shutdown_write";
            }
        };
        ASSERT_TRUE(p.adopt(fd));
        ASSERT_EQ(::send(peer, "question", 8, 0), 8);
        ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
        pass(3);

        peer_view seen;
        seen.take(peer);
        if (answer_from == "outside") {
            // It stayed open: not reading, not ended, and writing still works.
            ASSERT_TRUE(t.ends.empty());
            EXPECT_EQ(p.state(), phase::open);
            EXPECT_FALSE(p.readable()) << "reading after the peer's end";
            EXPECT_EQ(seen.bytes, "");
            EXPECT_FALSE(seen.eof);
            after(10s);  // no timeout is set: waiting changes nothing
            ASSERT_TRUE(t.ends.empty());
            ASSERT_TRUE(p.write("answer"));  // sent at once, outside every callback
            seen.take(peer);
            EXPECT_EQ(seen.bytes, "answer");
            EXPECT_FALSE(seen.eof);
            p.shutdown_write();
            EXPECT_FALSE(p.write("more"));
            pass();
        }
        seen.take(peer);
        EXPECT_EQ(seen.bytes, "answer");
        EXPECT_TRUE(seen.eof);
        EXPECT_EQ(seen.error, 0);
        EXPECT_EQ(t.ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
        EXPECT_EQ(t.order, k.order);
    }
    EXPECT_EQ(probe::closed_inside_a_callback, 0);
}

// Output the peer takes slowly is queued when its end arrives: the default
// ends once it went out, half_close stays open after it too.
TEST_F(half_close, the_peers_end_with_output_queued) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "half_close" : "default");
        auto [fd, peer] = unix_pair();
        set_send_buffer(fd, 4096);
        probe& p = make(with_half_close(on));
        told& t = watch(p);
        ASSERT_TRUE(p.adopt(fd));
        const std::string data = pattern(60000);
        ASSERT_TRUE(p.write(data));
        ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
        std::string got;
        ASSERT_TRUE(pass_until(
            [&] {
                char buffer[1000];  // a slow reader
                const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
                return got.size() == data.size();
            },
            5000));
        EXPECT_EQ(got, data);
        pass(2);
        if (!on) {
            EXPECT_EQ(t.ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
            EXPECT_EQ(t.order, "oc");
            continue;
        }
        EXPECT_TRUE(t.ends.empty());
        EXPECT_EQ(t.order, "op");
        EXPECT_FALSE(read_available(peer).eof);
        p.shutdown_write();
        pass();
        EXPECT_TRUE(read_available(peer).eof);
        EXPECT_EQ(t.ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
    }
}

// shutdown_write first: what was queued goes out whole, then the peer sees
// the end; we keep reading what it sends until its own end, which ends the
// connection (and is told as on_peer_end only with the option).
TEST_F(half_close, shutdown_write_first_keeps_reading_until_the_peers_end) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "half_close" : "default");
        auto [fd, peer] = unix_pair();
        set_send_buffer(fd, 4096);
        probe& p = make(with_half_close(on));
        told& t = watch(p);
        const std::string data = pattern(60000);
        p.opened = [&](probe& c) {
            ASSERT_TRUE(c.write(data));
            c.shutdown_write();
            EXPECT_TRUE(c.write_shut());
            EXPECT_TRUE(c.is_closing());
            EXPECT_EQ(c.state(), phase::open);
            // Refused in every form.
            EXPECT_FALSE(c.write("x"));
            EXPECT_FALSE(c.write("", 0));
            const std::size_t queued = c.output_size();
            c.commit_output(1);
            EXPECT_EQ(c.output_size(), queued);
        };
        ASSERT_TRUE(p.adopt(fd));
        peer_view seen;
        ASSERT_TRUE(pass_until(
            [&] {
                seen.take(peer);
                return seen.eof || seen.error != 0;
            },
            5000));
        EXPECT_EQ(seen.bytes.size(), data.size());
        EXPECT_TRUE(seen.bytes == data) << "the output was cut short or reordered";
        EXPECT_EQ(seen.error, 0);

        // Our side has ended; reading goes on.
        for (const char* chunk : {"one ", "two ", "three"}) {
            ASSERT_EQ(::send(peer, chunk, std::strlen(chunk), 0), static_cast<ssize_t>(std::strlen(chunk)));
            pass();
        }
        EXPECT_EQ(p.received, "one two three");
        EXPECT_TRUE(t.ends.empty());
        EXPECT_FALSE(p.write("late"));
        EXPECT_TRUE(p.input().empty());

        close_kept(peer);
        pass(2);
        EXPECT_EQ(t.ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
        EXPECT_EQ(t.order, on ? "odddpc" : "odddc");
    }
    EXPECT_EQ(probe::closed_inside_a_callback, 0);
}

// shutdown_write before the connection is open waits for it: what was
// queued goes out, then our end.
TEST_F(half_close, shutdown_write_before_adopt_ends_our_side_once_open) {
    auto [fd, peer] = unix_pair();
    probe& p = make(with_half_close());
    told& t = watch(p);
    ASSERT_TRUE(p.write("early"));
    p.shutdown_write();
    EXPECT_FALSE(p.write("more"));
    EXPECT_EQ(p.state(), phase::unstarted);
    ASSERT_TRUE(p.adopt(fd));
    pass();
    peer_view seen;
    seen.take(peer);
    EXPECT_EQ(seen.bytes, "early");
    EXPECT_TRUE(seen.eof);
    EXPECT_TRUE(p.is_open());
    close_kept(peer);
    pass();
    EXPECT_EQ(t.ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
    EXPECT_EQ(t.order, "opc");
}

// Half-closed either way, the timeouts still end it: idle after the peer's
// end (no input can come, so no read timeout), read after ours (the peer
// never ends), write while our answer waits for a peer that never reads.
TEST_F(half_close, timeouts_still_apply) {
    struct timeout_case {
        const char* name;
        bool peer_ends;
        bool we_end;
        bool stuck_output;
        nanoseconds connection_options::*which;
        close_reason reason;
    };
    const timeout_case cases[] = {
        {"idle after the peer's end", true, false, false, &connection_options::idle_timeout,
         close_reason::idle_timeout},
        {"read after ours", false, true, false, &connection_options::read_timeout,
         close_reason::read_timeout},
        {"write while the last answer is stuck", true, true, true, &connection_options::write_timeout,
         close_reason::write_timeout},
    };
    for (const timeout_case& k : cases) {
        SCOPED_TRACE(k.name);
        auto [fd, peer] = unix_pair();
        connection_options o = with_half_close();
        o.*k.which = 5s;
        probe& p = make(o);
        told& t = watch(p);
        std::vector<close_reason> timeouts;
        p.timed_out = [&](probe&, close_reason kind) {
            timeouts.push_back(kind);
            return false;
        };
        ASSERT_TRUE(p.adopt(fd));
        if (k.stuck_output) {
            set_send_buffer(fd, 4096);
            ASSERT_TRUE(p.write(pattern(30000)));
        }
        if (k.we_end) p.shutdown_write();
        if (k.peer_ends) {
            ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
        }
        pass(2);
        EXPECT_EQ(t.peer_ends(), k.peer_ends ? 1 : 0);
        after(5s - 1ns);
        EXPECT_TRUE(t.ends.empty()) << "ended early";
        after(1ns);
        EXPECT_EQ(t.ends, (std::vector<ended>{{k.reason, 0}}));
        EXPECT_EQ(timeouts, std::vector<close_reason>{k.reason});
    }
}

// The peer's end seen before the read timeout: the connection waits for the
// protocol, not for input that cannot come.
TEST_F(half_close, no_read_timeout_after_the_peers_end) {
    auto [fd, peer] = unix_pair();
    connection_options o = with_half_close();
    o.read_timeout = 5s;
    probe& p = make(o);
    told& t = watch(p);
    ASSERT_TRUE(p.adopt(fd));
    ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
    pass();
    after(20s);
    EXPECT_EQ(t.order, "op");
    EXPECT_TRUE(p.timeouts.empty());
    p.shutdown_write();
    pass();
    EXPECT_EQ(t.ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
}

// A relay between a client and a server, each on a socketpair: bytes go
// across, and each side's end of stream is passed on with shutdown_write
// on the other connection. The client's question, ended, reaches the
// server whole and ended; the server's answer, ended, comes back.
TEST_F(half_close, a_relay_passes_each_end_on) {
    auto [client_fd, client] = unix_pair();
    auto [server_fd, server] = unix_pair();
    probe& a = make(with_half_close());  // the client's side
    probe& b = make(with_half_close());  // the server's side
    told& a_told = watch(a);
    told& b_told = watch(b);
    const std::vector<ended>& a_ends = a_told.ends;
    const std::vector<ended>& b_ends = b_told.ends;
    auto relay = [](probe& from, probe& to) {
        const std::size_t n = std::min(from.input().size(), to.output_room());
        if (n != 0 && to.write(from.input().data(), n)) from.consume(n);
    };
    a.data = [&](probe& c) { relay(c, b); };
    b.data = [&](probe& c) { relay(c, a); };
    a.drained = [&](probe&) { relay(b, a); };
    b.drained = [&](probe&) { relay(a, b); };
    bool server_saw_end_inside = false;
    a.peer_end = [&](probe&) {
        b.shutdown_write();
        // Nothing of b's runs inside a's callback: its end goes out later.
        server_saw_end_inside = read_available(server).eof;
        EXPECT_TRUE(b.write_shut());
    };
    b.peer_end = [&](probe&) { a.shutdown_write(); };
    ASSERT_TRUE(a.adopt(client_fd));
    ASSERT_TRUE(b.adopt(server_fd));

    const std::string question = pattern(20000);
    ASSERT_EQ(::send(client, question.data(), question.size(), 0), static_cast<ssize_t>(question.size()));
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    peer_view at_server;
    ASSERT_TRUE(pass_until([&] {
        at_server.take(server);
        return at_server.eof;
    }));
    EXPECT_FALSE(server_saw_end_inside);
    EXPECT_TRUE(at_server.bytes == question) << at_server.bytes.size() << " of " << question.size();
    EXPECT_TRUE(a_ends.empty());
    EXPECT_TRUE(b_ends.empty());

    const std::string answer = "answer: " + std::to_string(at_server.bytes.size());
    ASSERT_EQ(::send(server, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    ASSERT_EQ(::shutdown(server, SHUT_WR), 0);
    peer_view at_client;
    ASSERT_TRUE(pass_until([&] {
        at_client.take(client);
        return at_client.eof && !a_ends.empty() && !b_ends.empty();
    }));
    EXPECT_EQ(at_client.bytes, answer);
    EXPECT_EQ(a_ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
    EXPECT_EQ(b_ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
    EXPECT_EQ(probe::closed_inside_a_callback, 0);
}

// Through a transport: the peer's goodbye is its end of stream (the
// scripted layer reads the socket's end as one), and shutdown_write sends
// ours after the output and before the write side is shut. A stream cut
// without a goodbye still ends as truncated.
TEST_F(half_close, through_a_transport) {
    using status = transport_status;
    struct transport_case {
        const char* name;
        std::deque<transport_result> reads;
        std::deque<transport_result> shutdowns;
        ended expected;
        int peer_ends;
        int goodbyes;  // shutdown calls of the layer
    };
    const transport_case cases[] = {
        {"goodbye, answered", {}, {}, {close_reason::end_of_stream, 0}, 1, 1},
        {"goodbye, ours waits for room once",
         {},
         {{status::want_write, 0, 0}},
         {close_reason::end_of_stream, 0},
         1,
         2},
        {"truncated", {{status::truncated, 0, 0}}, {}, {close_reason::truncated, 0}, 0, 0},
    };
    for (const transport_case& k : cases) {
        SCOPED_TRACE(k.name);
        auto [fd, peer] = unix_pair();
        probe& p = make(with_half_close());
        told& seen = watch(p);
        scripted& t = kept_transport();
        t.reads = k.reads;
        t.shutdowns = k.shutdowns;
        ASSERT_TRUE(p.set_transport(std::make_unique<borrowed>(t)));
        p.peer_end = [&](probe& c) {
            EXPECT_EQ(t.shutdown_calls, 0) << "our goodbye before our side ended";
            EXPECT_TRUE(c.write("answer"));
        };
        ASSERT_TRUE(p.adopt(fd));
        ASSERT_EQ(p.state(), phase::open);
        if (k.reads.empty()) {
            ASSERT_EQ(::send(peer, "question", 8, 0), 8);
            ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
        } else {
            ASSERT_EQ(::send(peer, "x", 1, 0), 1);  // readable: the scripted outcome comes
        }
        pass(3);
        EXPECT_EQ(seen.peer_ends(), k.peer_ends);
        if (k.peer_ends != 0) {
            EXPECT_EQ(p.received, "question");
            EXPECT_TRUE(seen.ends.empty());
            EXPECT_EQ(read_available(peer).bytes, "answer");
            p.shutdown_write();
            pass(3);
            EXPECT_EQ(t.sent_at_shutdown, 6u);
            EXPECT_TRUE(read_available(peer).eof);
        }
        EXPECT_EQ(t.shutdown_calls, k.goodbyes);
        EXPECT_EQ(seen.ends, (std::vector<ended>{k.expected}));
        EXPECT_EQ(seen.peer_ends(), k.peer_ends);
    }
}

}  // namespace
}  // namespace host_tests
