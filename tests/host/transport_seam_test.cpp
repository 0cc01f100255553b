// A connection over a transport, with a transport whose outcomes the test
// scripts: how each outcome turns into readiness, retries, callbacks and a
// close_reason. The crossed cases (a read that waits to send, a write that
// waits for input) are rare with a real TLS peer; here they come on demand.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fixture.h"
#include "scripted_transport.h"
#include "sockdispatch/host/connection.h"
#include "sockdispatch/host/event_loop.h"
#include "sockdispatch/host/transport.h"
#include "test_engine.h"

namespace {

using namespace sockdispatch;
using status = transport_status;

using host_tests::scripted;

struct probe : connection {
    explicit probe(event_loop& loop, const connection_options& options = {}) : connection(loop, options) {}
    bool opened = false;
    bool hold = false;  // leave input in the queue
    int drained = 0;
    std::string data;
    std::optional<close_reason> reason;
    int error = 0;

    void on_open() override { opened = true; }
    void on_data() override {
        data.append(input());
        if (!hold) consume(input().size());
    }
    void on_drained() override { ++drained; }
    void on_closed(close_reason r, int e) override {
        reason = r;
        error = e;
    }
};

class transport_seam : public channel_test {
protected:
    void SetUp() override {
        channel_test::SetUp();
        loop_.emplace(clock_, test_support::test_engine());
    }
    void TearDown() override {
        loop_.reset();
        channel_test::TearDown();
    }

    // A server-side connection over a scripted transport on one end of a
    // socketpair; the test holds the other end.
    probe& open(const std::function<void(scripted&)>& script = {}, const connection_options& options = {}) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        peer = own(sv[1]);
        probe& c = loop_->make<probe>(*loop_, options);
        auto layer = std::make_unique<scripted>();
        t = layer.get();
        if (script) script(*t);
        EXPECT_TRUE(c.set_transport(std::move(layer)));
        EXPECT_TRUE(c.adopt(sv[0]));
        return c;
    }

    // One pass that waits 20 ms at most, then the timers.
    void pass() {
        timeval wait{0, 20000};
        dispatcher::loop1(&wait);
        loop_->run_timers();
        loop_->free_swept();
    }

    std::string peer_reads() {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) out.append(buffer, n);
        peer_saw_end = n == 0;
        return out;
    }

    manual_clock clock_;  // time moves only where a test moves it
    std::optional<event_loop> loop_;
    scripted* t = nullptr;
    int peer = -1;
    bool peer_saw_end = false;
};

TEST_F(transport_seam, handshake_decides_readiness_and_on_open_waits_for_it) {
    probe& c = open([](scripted& s) {
        s.handshakes = {{status::want_write, 0, 0}, {status::want_read, 0, 0}, {status::done, 0, 0}};
    });
    EXPECT_FALSE(c.opened);
    EXPECT_TRUE(c.is_handshaking());
    EXPECT_FALSE(c.set_transport(std::make_unique<scripted>()));  // too late
    EXPECT_TRUE(c.writable());
    EXPECT_FALSE(c.readable());

    pass();  // the socket is writable: the handshake goes on, and now waits to read
    EXPECT_EQ(t->handshake_calls, 2);
    EXPECT_FALSE(c.opened);
    EXPECT_TRUE(c.readable());
    EXPECT_FALSE(c.writable());
    ASSERT_TRUE(c.write("early", 5));
    EXPECT_EQ(c.output_size(), 5u);  // queued until the handshake is done

    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    pass();
    EXPECT_EQ(t->handshake_calls, 3);
    EXPECT_TRUE(c.opened);
    EXPECT_FALSE(c.is_handshaking());
    EXPECT_EQ(peer_reads(), "early");  // what was queued went out once it was done
    pass();
    EXPECT_EQ(c.data, "x");
}

TEST_F(transport_seam, read_that_waits_to_send_asks_for_writability_and_retries) {
    probe& c = open([](scripted& s) { s.reads = {{status::want_write, 0, 0}}; });
    ASSERT_TRUE(c.opened);
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    pass();
    EXPECT_EQ(t->read_calls, 1);
    EXPECT_EQ(c.data, "");
    // Input waits on the socket, but more readiness to read would not help.
    EXPECT_FALSE(c.readable());
    EXPECT_TRUE(c.writable());  // with nothing queued
    pass();
    EXPECT_EQ(c.data, "abc");
    EXPECT_TRUE(c.readable());
    EXPECT_FALSE(c.writable());
}

TEST_F(transport_seam, write_that_waits_for_input_asks_for_readability_and_retries) {
    probe& c = open([](scripted& s) { s.writes = {{status::want_read, 0, 0}}; });
    c.pause_reading();
    ASSERT_TRUE(c.write("xyz", 3));
    EXPECT_EQ(c.output_size(), 3u);
    EXPECT_FALSE(c.writable());  // room to send would not help
    EXPECT_TRUE(c.readable());   // even though reading is paused
    pass();
    EXPECT_EQ(c.output_size(), 3u);  // nothing to read yet
    ASSERT_EQ(::send(peer, "i", 1, 0), 1);
    pass();
    EXPECT_EQ(peer_reads(), "xyz");
    EXPECT_EQ(c.drained, 1);
    EXPECT_EQ(c.data, "");  // reading is still paused
    EXPECT_FALSE(c.readable());
}

// Our goodbye that waits for input is retried once input comes, never
// on room to send, which would come at once and again every pass; on
// either way of ending our side, and while lingering the input is the
// layer's, not dropped before it.
TEST_F(transport_seam, goodbye_that_waits_for_input_asks_for_readability_and_retries) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close_after_send" : "shutdown_write");
        probe& c = open([](scripted& s) { s.shutdowns = {{status::want_read, 0, 0}}; });
        if (closing) {
            c.close_after_send();
        } else {
            c.shutdown_write();
        }
        for (int i = 0; i < 3; ++i) pass();
        EXPECT_EQ(t->shutdown_calls, 1);
        EXPECT_FALSE(c.writable());
        EXPECT_TRUE(c.readable());
        EXPECT_EQ(peer_reads(), "");
        EXPECT_FALSE(peer_saw_end);
        ASSERT_EQ(::send(peer, "i", 1, 0), 1);
        pass();
        EXPECT_EQ(t->shutdown_calls, 2);
        EXPECT_EQ(peer_reads(), "");
        EXPECT_TRUE(peer_saw_end);
        EXPECT_EQ(c.data, closing ? "" : "i") << "reading goes on after shutdown_write";
        EXPECT_FALSE(c.reason);
        c.close_now();
        pass();
    }
}

// How the protocol makes room in a full input queue.
enum class room_by { consume, resume, write_input, write_input_whole };

struct room_case {
    const char* name;
    room_by how;
    friend void PrintTo(const room_case& c, std::ostream* os) { *os << c.name; }
};

class buffered_input : public transport_seam, public ::testing::WithParamInterface<room_case> {};

// What the transport holds, select never reports: once the queue has room
// again the connection reads it by itself, with nothing on the socket. An
// echo's write_input frees the queue as consume does, by copy or by taking
// the input over whole (queues of one size).
TEST_P(buffered_input, is_read_without_the_socket_becoming_readable) {
    const room_by how = GetParam().how;
    connection_options options;
    options.input_capacity = 8;
    if (how == room_by::write_input_whole) options.output_capacity = 8;
    probe& c = open([](scripted& s) { s.held = "0123456789abcdef"; }, options);
    c.hold = true;
    pass();
    EXPECT_EQ(c.input(), "01234567");
    switch (how) {
        case room_by::consume:
            c.consume(8);
            break;
        case room_by::resume:
            c.pause_reading();
            c.consume(8);
            pass();
            EXPECT_EQ(c.input(), "");  // paused
            c.resume_reading();
            break;
        case room_by::write_input:
        case room_by::write_input_whole:
            ASSERT_TRUE(c.write_input(8));
            EXPECT_EQ(c.input(), "");
            EXPECT_EQ(peer_reads(), "01234567");
            break;
    }
    pass();
    EXPECT_EQ(c.input(), "89abcdef");
    EXPECT_EQ(c.data, "0123456789abcdef");
}

INSTANTIATE_TEST_SUITE_P(transport_seam, buffered_input,
                         ::testing::Values(room_case{"after_consume", room_by::consume},
                                           room_case{"after_resume", room_by::resume},
                                           room_case{"after_write_input", room_by::write_input},
                                           room_case{"after_write_input_whole", room_by::write_input_whole}),
                         [](const auto& info) { return std::string(info.param.name); });

struct goodbye_case {
    const char* name;
    std::deque<transport_result> shutdowns;
    bool blocks;  // the goodbye never goes out: the linger time ends it
    int calls;    // shutdown calls until the write side is shut
    friend void PrintTo(const goodbye_case& c, std::ostream* os) { *os << c.name; }
};

class goodbye : public transport_seam, public ::testing::WithParamInterface<goodbye_case> {};

// close_after_send: the queue goes out first, then the transport's goodbye,
// then the write side is shut and the peer sees its end of stream.
TEST_P(goodbye, follows_the_output_and_precedes_the_end_of_stream) {
    const goodbye_case& g = GetParam();
    connection_options options;
    options.linger = std::chrono::milliseconds(100);
    probe& c = open(
        [&](scripted& s) {
            s.writes = {{status::want_write, 0, 0}, {status::want_write, 0, 0}};
            s.shutdowns = g.shutdowns;
            s.shutdown_blocks = g.blocks;
        },
        options);
    ASSERT_TRUE(c.write("bye", 3));
    c.close_after_send();
    EXPECT_EQ(t->shutdown_calls, 0);  // the output has not gone out
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 100000 && !c.reason && !peer_saw_end && std::chrono::steady_clock::now() < deadline;
         ++i) {
        pass();
        got += peer_reads();
        if (g.blocks) clock_.advance(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(t->sent_at_shutdown, 3u);
    if (g.blocks) {
        EXPECT_EQ(c.reason, close_reason::local);  // ended by the linger time
        EXPECT_GE(t->shutdown_calls, 2);
        return;
    }
    EXPECT_TRUE(peer_saw_end);
    EXPECT_FALSE(c.reason);  // lingering
    EXPECT_EQ(t->shutdown_calls, g.calls);
    ::close(peer);  // its end of stream ends the linger
    disown(peer);
    for (int i = 0; i < 50 && !c.reason; ++i) pass();
    EXPECT_EQ(c.reason, close_reason::local);
}

INSTANTIATE_TEST_SUITE_P(
    transport_seam, goodbye,
    ::testing::Values(goodbye_case{"at_once", {}, false, 1},
                      goodbye_case{"after_waiting_for_room", {{status::want_write, 0, 0}}, false, 2},
                      goodbye_case{"never", {}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct end_case {
    const char* name;
    bool in_handshake;
    transport_result outcome;
    close_reason reason;
    int error;
    friend void PrintTo(const end_case& c, std::ostream* os) { *os << c.name; }
};

class transport_end : public transport_seam, public ::testing::WithParamInterface<end_case> {};

TEST_P(transport_end, maps_to_its_close_reason) {
    const end_case& e = GetParam();
    probe& c = open([&](scripted& s) {
        if (e.in_handshake) {
            s.handshakes = {{status::want_read, 0, 0}, e.outcome};
        } else {
            s.reads = {e.outcome};
        }
    });
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    for (int i = 0; i < 20 && !c.reason; ++i) pass();
    ASSERT_TRUE(c.reason);
    EXPECT_EQ(*c.reason, e.reason) << to_string(*c.reason);
    EXPECT_EQ(c.error, e.error);
    EXPECT_EQ(c.opened, !e.in_handshake);
    EXPECT_EQ(t->shutdown_calls, e.reason == close_reason::end_of_stream ? 1 : 0);  // answered goodbye only
}

INSTANTIATE_TEST_SUITE_P(
    transport_seam, transport_end,
    ::testing::Values(
        end_case{"goodbye", false, {status::closed, 0, 0}, close_reason::end_of_stream, 0},
        end_case{"truncated", false, {status::truncated, 0, 0}, close_reason::truncated, 0},
        end_case{"reset", false, {status::failed, 0, ECONNRESET}, close_reason::reset, ECONNRESET},
        end_case{"failed", false, {status::failed, 0, EIO}, close_reason::failed, EIO},
        end_case{"broken", false, {status::broken, 0, 0}, close_reason::tls_failed, 0},
        end_case{"handshake_truncated", true, {status::truncated, 0, 0}, close_reason::tls_failed, 0},
        end_case{"handshake_goodbye", true, {status::closed, 0, 0}, close_reason::tls_failed, 0},
        end_case{"handshake_reset", true, {status::failed, 0, ECONNRESET}, close_reason::reset, ECONNRESET},
        end_case{"handshake_broken", true, {status::broken, 0, 0}, close_reason::tls_failed, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A layer that cannot be set up ends the connection before any handshake:
// tls_failed with the layer's reason, the descriptor closed, no on_open.
TEST_F(transport_seam, a_layer_that_cannot_start_ends_the_connection_with_its_reason) {
    probe& c = open([](scripted& s) { s.start_error = "no context"; });
    ASSERT_TRUE(c.reason);
    EXPECT_EQ(*c.reason, close_reason::tls_failed) << to_string(*c.reason);
    EXPECT_EQ(c.transport_error(), "no context");
    EXPECT_FALSE(c.opened);
    EXPECT_EQ(t->handshake_calls, 0);
    EXPECT_EQ(t->shutdown_calls, 0);
    EXPECT_EQ(peer_reads(), "");
    EXPECT_TRUE(peer_saw_end) << "the descriptor was left open";
    pass();
}

// The peer's goodbye while output is still queued: the output goes out
// first, then the goodbye is answered and the stream ends.
TEST_F(transport_seam, goodbye_with_output_queued_sends_it_first) {
    probe& c = open([](scripted& s) {
        s.writes = {{status::want_write, 0, 0}};
        s.reads = {{status::closed, 0, 0}};
    });
    ASSERT_TRUE(c.write("last", 4));
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    for (int i = 0; i < 20 && !c.reason; ++i) pass();
    EXPECT_EQ(c.reason, close_reason::end_of_stream);
    EXPECT_EQ(peer_reads(), "last");
    EXPECT_EQ(t->sent_at_shutdown, 4u);
}

}  // namespace
