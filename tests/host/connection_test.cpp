// The buffered connection over real sockets: output queued and sent, back
// pressure, input and framing, the orderly ways to close, and how every end
// is reported.
#include <signal.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_test.h"

namespace host_tests {
namespace {

using buffered = host_test;

TEST_F(buffered, write_sends_at_once_and_queues_only_the_rest) {
    auto [fd, peer] = unix_pair();
    set_send_buffer(fd, 4096);
    probe& p = adopt(fd);

    ASSERT_TRUE(p.write("hello"));
    EXPECT_EQ(p.output_size(), 0u);
    EXPECT_FALSE(p.writable()) << "asks for writability with nothing queued";
    EXPECT_EQ(read_available(peer).bytes, "hello");

    const std::string data = pattern(60000);
    ASSERT_TRUE(p.write(data));
    const std::size_t queued = p.output_size();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, data.size()) << "nothing went out at once";
    EXPECT_TRUE(p.writable());
    EXPECT_FALSE(p.write(pattern(p.output_room() + 1))) << "a write that does not fit queues part of it";
    EXPECT_EQ(p.output_size(), queued);

    std::string got;
    ASSERT_TRUE(pass_until([&] {
        got += read_available(peer).bytes;
        return p.output_size() == 0;
    }));
    got += read_available(peer).bytes;
    EXPECT_EQ(got, data);
    EXPECT_FALSE(p.writable());
    EXPECT_EQ(p.drains, 1);
}

// A peer that sends and does not read: the echo stops reading once its output
// stands above the high watermark, so neither the queue nor the kernel's
// buffers grow, and reads again only once it is down to the low one.
TEST_F(buffered, back_pressure_stops_reading_above_the_high_watermark) {
    connection_options o;
    o.input_capacity = 4096;
    o.output_capacity = 16384;
    o.high_watermark = 8192;
    o.low_watermark = 2048;
    auto [fd, peer] = unix_pair();
    set_send_buffer(fd, 4096);
    set_send_buffer(peer, 4096);
    probe& p = adopt(fd, o);

    std::size_t output_after_last_read = 0;
    bool read_above_low_after_throttling = false;
    std::size_t most_output = 0;
    p.data = [&](probe& c) {
        if (output_after_last_read > o.high_watermark && c.output_size() > o.low_watermark)
            read_above_low_after_throttling = true;
        echo(c);
        output_after_last_read = c.output_size();
        if (c.output_size() > most_output) most_output = c.output_size();
    };

    const std::string data = pattern(256 * 1024);
    std::size_t sent = 0;
    const auto peer_sends = [&] {
        while (sent < data.size()) {
            const ssize_t n = ::send(peer, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    };

    for (int i = 0; i < 50; ++i) {
        peer_sends();
        pass();
    }
    // Everything is full now and stays so: nothing more is read or taken.
    const int reads = p.data_calls;
    const std::size_t taken = sent;
    for (int i = 0; i < 10; ++i) {
        peer_sends();
        pass();
    }
    EXPECT_EQ(p.data_calls, reads);
    EXPECT_EQ(sent, taken);
    EXPECT_LT(sent, data.size());
    EXPECT_GT(p.output_size(), o.high_watermark);
    EXPECT_LE(most_output, o.high_watermark + o.input_capacity) << "reading went on above the high watermark";

    // The peer reads: the echo reads again, and every byte comes back.
    std::string got;
    ASSERT_TRUE(pass_until(
        [&] {
            got += read_available(peer).bytes;
            peer_sends();
            return got.size() == data.size();
        },
        5000));
    EXPECT_EQ(got, data);
    EXPECT_FALSE(read_above_low_after_throttling) << "read again before the output fell to the low watermark";
}

// Marks wider than any queue's 32-bit size stand above every queue: the
// echo reads on until its output queue is full. Cut to 32 bits, these
// would throttle it at 1 KiB.
TEST_F(buffered, watermarks_beyond_32_bits_never_throttle) {
    connection_options o;
    o.input_capacity = 4096;
    o.output_capacity = 16384;
    o.high_watermark = (std::size_t{1} << 32) + 1024;
    o.low_watermark = (std::size_t{1} << 32) + 512;
    auto [fd, peer] = unix_pair();
    set_send_buffer(fd, 4096);
    set_send_buffer(peer, 4096);
    probe& p = adopt(fd, o);
    std::size_t most_output = 0;
    p.data = [&](probe& c) {
        echo(c);
        if (c.output_size() > most_output) most_output = c.output_size();
    };
    const std::string data = pattern(256 * 1024);
    std::size_t sent = 0;
    for (int i = 0; i < 50; ++i) {
        while (sent < data.size()) {
            const ssize_t n = ::send(peer, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        pass();
    }
    EXPECT_GT(most_output, 1024 + o.input_capacity) << "reading stopped as if the high watermark were 1 KiB";
    EXPECT_GT(most_output, o.output_capacity - o.input_capacity);
}

TEST_F(buffered, on_data_sees_what_is_buffered_and_consume_keeps_the_rest) {
    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);
    std::vector<std::string> lines;
    p.data = [&](probe& c) {
        for (;;) {
            const frame f = frame_until(c.input(), "\n", 8);
            if (f.status == frame_status::too_long) return c.close_now();
            if (f.status != frame_status::complete) return;
            lines.emplace_back(c.input().substr(0, f.body));
            c.consume(f.length);
        }
    };
    const auto send_and_pass = [&](const std::string& bytes) {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        pass();
    };
    send_and_pass("ab");
    EXPECT_EQ(p.input(), "ab");
    EXPECT_TRUE(lines.empty());
    send_and_pass("c\nde");
    EXPECT_EQ(lines, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(p.input(), "de");
    send_and_pass("f\ng\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "g"}));
    EXPECT_EQ(p.input(), "");
    send_and_pass("123456789");  // nine bytes and no end in sight
    EXPECT_EQ(p.ends, (std::vector<ended>{{close_reason::local, 0}}));
}

// The client sends a burst of requests and only then reads. The server
// answers up to "last", closes after sending, and never reads the rest: had
// it closed with them unread, the kernel would reset the connection and the
// client could lose answers. The client must read every answer, then an
// orderly end of stream.
TEST_F(buffered, close_after_send_under_pipelined_requests_loses_no_answer) {
    auto [fd, client] = tcp_pair();
    connection_options o;
    o.input_capacity = 64;  // most of the burst waits in the kernel
    probe& p = adopt(fd, o);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    p.data = [](probe& c) {
        while (c.is_open() && !c.is_closing()) {
            const frame f = frame_until(c.input(), "\n", 32);
            if (f.status != frame_status::complete) return;
            const std::string request(c.input().substr(0, f.body));
            c.consume(f.length);
            c.write("answer " + request + "\n");
            if (request == "last") c.close_after_send();
        }
    };

    std::string requests, answers;
    for (int i = 0; i < 300; ++i) {
        requests += "request " + std::to_string(i) + "\n";
        answers += "answer request " + std::to_string(i) + "\n";
    }
    requests += "last\n";
    answers += "answer last\n";
    for (int i = 0; i < 300; ++i) requests += "unread " + std::to_string(i) + "\n";
    ASSERT_EQ(::send(client, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));

    peer_read got;
    ASSERT_TRUE(pass_until([&] {
        const peer_read r = read_available(client);
        got.bytes += r.bytes;
        got.eof = r.eof;
        got.error = r.error;
        return got.eof || got.error != 0;
    }));
    EXPECT_EQ(got.error, 0) << std::strerror(got.error);
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.bytes, answers);

    close_kept(client);
    ASSERT_TRUE(pass_until([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::local, 0}}));
}

// The peer shuts its side while much is still queued for it: all of it goes
// out, then on_closed(end_of_stream).
TEST_F(buffered, the_peers_half_close_lets_the_queued_output_go_out_first) {
    auto [fd, peer] = unix_pair();
    set_send_buffer(fd, 4096);
    probe& p = adopt(fd);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    const std::string data = pattern(60000);
    ASSERT_TRUE(p.write(data));
    ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);

    bool end_seen_with_output_queued = false;
    std::string got;
    ASSERT_TRUE(pass_until(
        [&] {
            if (ends.empty() && p.output_size() > 0 && p.peer_closed()) end_seen_with_output_queued = true;
            char buffer[1000];  // a slow reader: the end of stream arrives with output still queued
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            return n == 0;
        },
        5000));
    EXPECT_TRUE(end_seen_with_output_queued);
    EXPECT_EQ(got, data);
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
}

// Each way a connection ends, once, with its reason and errno.
// The peer's "abc" waits unconsumed: on_closed still sees it, unless a close
// after send read and dropped the rest.
TEST_F(buffered, every_end_is_reported_once_with_its_reason_and_errno) {
    struct way {
        const char* name;
        bool tcp;
        std::function<void(buffered&, probe&, int peer)> cause;
        ended expected;
        const char* input_kept = "abc";
    };
    const way ways[] = {
        {"the peer closes",
         false,
         [](buffered& t, probe&, int peer) { t.close_kept(peer); },
         {close_reason::end_of_stream, 0}},
        {"the peer resets",
         true,
         [](buffered& t, probe&, int peer) { t.close_kept(peer, true); },
         {close_reason::reset, ECONNRESET}},
        {"a write to a peer that is gone",
         false,
         [](buffered& t, probe& p, int peer) {
             t.close_kept(peer);
             p.write("x");
         },
         {close_reason::reset, EPIPE}},
        {"close_now", false, [](buffered&, probe& p, int) { p.close_now(); }, {close_reason::local, 0}},
        {"evict", false, [](buffered&, probe& p, int) { p.evict(); }, {close_reason::evicted, 0}},
        {"close_after_send, then the peer closes",
         false,
         [](buffered& t, probe& p, int peer) {
             p.write("bye");
             p.close_after_send();
             t.pass();
             EXPECT_EQ(read_available(peer).bytes, "bye");
             EXPECT_TRUE(read_available(peer).eof) << "the write side was not shut down";
             t.close_kept(peer);
         },
         {close_reason::local, 0},
         ""},
        {"close_after_send, and the linger time passes",
         false,
         [](buffered& t, probe& p, int) {
             p.close_after_send();
             t.after(connection_options{}.linger);
         },
         {close_reason::local, 0},
         ""},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        auto [fd, peer] = w.tcp ? tcp_pair() : unix_pair();
        std::vector<ended>& ends = new_ends();
        probe& p = adopt(fd);
        std::string input_at_close = "(not closed)";
        p.ends_out = &ends;
        p.input_out = &input_at_close;
        p.data = [](probe&) {};  // consumes nothing
        ASSERT_EQ(::write(peer, "abc", 3), 3);
        ASSERT_TRUE(pass_until([&] { return p.input() == "abc"; }, 200));
        w.cause(*this, p, peer);
        EXPECT_TRUE(pass_until([&] { return !ends.empty(); }, 200));
        EXPECT_EQ(input_at_close, w.input_kept);
        pass(2);
        EXPECT_EQ(ends, std::vector<ended>{w.expected});
    }
    pass(2);
    EXPECT_EQ(loop().owned(), 0u);
    EXPECT_EQ(probe::closed_inside_a_callback, 0);
}

// An end that happens inside a callback is reported once that callback has
// returned, never from inside it.
TEST_F(buffered, on_closed_waits_for_the_callback_it_happened_in) {
    struct place {
        const char* name;
        std::function<void(buffered&, probe&, int peer)> arrange;  // before adopting
        std::function<void(buffered&, probe&, int peer)> trigger;
        ended expected;
    };
    const auto nothing = [](buffered&, probe&, int) {};
    const auto send_byte = [](buffered& t, probe&, int peer) {
        ASSERT_EQ(::write(peer, "x", 1), 1);
        t.pass();
    };
    const place places[] = {
        {"close_now in on_open",
         [](buffered&, probe& p, int) { p.opened = [](probe& c) { c.close_now(); }; },
         nothing,
         {close_reason::local, 0}},
        {"close_now in on_data",
         [](buffered&, probe& p, int) { p.data = [](probe& c) { c.close_now(); }; },
         send_byte,
         {close_reason::local, 0}},
        {"evict in on_data",
         [](buffered&, probe& p, int) { p.data = [](probe& c) { c.evict(); }; },
         send_byte,
         {close_reason::evicted, 0}},
        {"a send that fails in on_data",
         [](buffered&, probe& p, int) {
             p.data = [](probe& c) {
                 c.consume(c.input().size());
                 c.write("answer");
                 c.write("more");  // queued behind the failure: refused or dropped, never reported twice
             };
         },
         [](buffered& t, probe&, int peer) {
             ASSERT_EQ(::write(peer, "x", 1), 1);
             ASSERT_EQ(::shutdown(peer, SHUT_RD), 0);  // the answer cannot be delivered
             t.pass();
         },
         {close_reason::reset, EPIPE}},
        {"close_now in on_drained",
         [](buffered&, probe& p, int) { p.drained = [](probe& c) { c.close_now(); }; },
         [](buffered& t, probe& p, int peer) {
             set_send_buffer(p.fileno, 4096);
             p.write(pattern(50000));
             t.pass_until([&] {
                 read_available(peer);
                 return p.drains > 0;
             });
         },
         {close_reason::local, 0}},
        {"close_now in on_timeout",
         [](buffered&, probe& p, int) {
             p.set_idle_timeout(1s);
             p.timed_out = [](probe& c, close_reason) {
                 c.close_now();
                 return true;
             };
         },
         [](buffered& t, probe&, int) { t.after(1s); },
         {close_reason::local, 0}},
    };
    for (const place& w : places) {
        SCOPED_TRACE(w.name);
        auto [fd, peer] = unix_pair();
        std::vector<ended>& ends = new_ends();
        probe& p = make();
        p.ends_out = &ends;
        w.arrange(*this, p, peer);
        ASSERT_TRUE(p.adopt(fd));
        w.trigger(*this, p, peer);
        EXPECT_TRUE(pass_until([&] { return !ends.empty(); }, 200));
        pass();
        EXPECT_EQ(ends, std::vector<ended>{w.expected});
        EXPECT_EQ(probe::closed_inside_a_callback, 0);
    }
}

// The loop ignores SIGPIPE unless the host chose a disposition, and a send
// never raises it anyway: a host with a handler of its own sees none.
TEST_F(buffered, a_write_to_a_peer_that_is_gone_raises_no_sigpipe) {
    std::signal(SIGPIPE, SIG_DFL);
    {
        event_loop another(clock, test_support::test_engine());
        struct sigaction now {};
        ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
    }

    static volatile sig_atomic_t raised = 0;
    struct sigaction counting {};
    counting.sa_handler = [](int) { raised = raised + 1; };
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, nullptr), 0);
    {
        event_loop another(clock, test_support::test_engine());
        struct sigaction now {};
        ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, counting.sa_handler) << "the host's own handler was replaced";
    }

    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    close_kept(peer);
    EXPECT_TRUE(p.write("x"));  // queued, then the send fails and ends it
    EXPECT_FALSE(p.write("y"));
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::reset, EPIPE}}));
    EXPECT_EQ(raised, 0);
}

TEST_F(buffered, adopt_refuses_what_select_cannot_watch_or_is_not_open) {
    probe p(loop());
    errno = 0;
    EXPECT_FALSE(p.adopt(-1));
    EXPECT_EQ(errno, EMFILE);
    if (test_support::test_engine() == engine::select) {  // epoll watches any number
        EXPECT_FALSE(p.adopt(FD_SETSIZE));
        EXPECT_EQ(errno, EMFILE);
    }
    auto [fd, peer] = unix_pair();
    ::close(fd);
    EXPECT_FALSE(p.adopt(fd));
    EXPECT_EQ(p.opens, 0);
    EXPECT_TRUE(dispatcher::channels.empty());
}

// on_all_sent waits for the kernel too: with the peer not reading, the
// bytes have left our queue but not the socket, so it does not come; once
// the peer has read them it comes, once per request.
TEST_F(buffered, all_sent_comes_once_the_kernel_holds_nothing_either) {
    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);
    p.notify_when_all_sent();
    pass();
    EXPECT_EQ(p.all_sent, 1) << "nothing written: all of it is out";

    ASSERT_TRUE(p.write(pattern(3000)));
    p.notify_when_all_sent();
    EXPECT_EQ(p.output_size(), 0u) << "sent at once";
    for (int i = 0; i < 5; ++i) after(200ms);
    EXPECT_EQ(p.all_sent, 1) << "came while the peer had read nothing";
    EXPECT_EQ(read_available(peer).bytes, pattern(3000));
    after(200ms);
    EXPECT_EQ(p.all_sent, 2);
    for (int i = 0; i < 3; ++i) after(200ms);
    EXPECT_EQ(p.all_sent, 2) << "once per request";
}

TEST_F(buffered, tells_both_ends_of_its_connection) {
    auto [fd, peer] = tcp_pair();
    probe& p = adopt(fd);
    sockaddr_in mine{}, theirs{};
    socklen_t length = sizeof mine;
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&mine), &length), 0);
    length = sizeof theirs;
    ASSERT_EQ(::getpeername(peer, reinterpret_cast<sockaddr*>(&theirs), &length), 0);
    EXPECT_EQ(p.peer_endpoint(), "127.0.0.1:" + std::to_string(ntohs(mine.sin_port)));
    EXPECT_EQ(p.local_endpoint(), "127.0.0.1:" + std::to_string(ntohs(theirs.sin_port)));
    p.close_now();
    EXPECT_EQ(p.peer_endpoint(), "?") << "after the end";
}

}  // namespace
}  // namespace host_tests
