// The library's own TLS client and server on loopback: plain `connection`
// protocols moved over TLS by use_tls and over_tls, bulk data both ways, and
// how each end sees the other's way of closing.
#include <sys/socket.h>

#include "tls_support.h"

namespace tls_test {
namespace {

// A send buffer far smaller than a record, so writes come back short. The
// receive buffer stays at a record's size: below that, loopback TCP stops
// opening its window and falls back to probing every 200 ms.
void small_buffers(int fd) {
    const int send = 4096;
    const int receive = 16384;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive), 0);
}

struct transfer_case {
    const char* name;
    tls_version version;
    bool small_buffers;  // on every socket; else the system's
    std::size_t bytes;
    std::size_t server_input;  // the echo's input queue; 0: the default
    int key_update_every;      // the client asks for a key update every so many reads; 0: never
    friend void PrintTo(const transfer_case& c, std::ostream* os) { *os << c.name; }
};

class tls_transfer : public tls_loop_test, public ::testing::WithParamInterface<transfer_case> {};

// Far more than the queues and socket buffers hold, so that writes come
// back short or wanting to write, reads find partial records, and the echo
// leaves decrypted input waiting while its output is full. An input queue
// smaller than a record leaves most of each record decrypted but unread,
// where select cannot see it.
TEST_P(tls_transfer, echoes_everything_and_ends_cleanly) {
    const transfer_case& t = GetParam();
    seen at_server;
    seen at_client;
    connection_options server_options;
    if (t.server_input != 0) server_options.input_capacity = t.server_input;
    const int port = serve_echo(server_context(), at_server, server_options);
    if (t.small_buffers) small_buffers(server().fileno);  // accepted sockets inherit them
    tls_client_options options;
    options.max_version = t.version;
    sender& c = connect<sender>(client_context(options), "localhost", port, at_client, pattern(t.bytes),
                                ending::graceful);
    if (t.small_buffers) small_buffers(c.fileno);
    c.key_update_every = t.key_update_every;

    ASSERT_TRUE(run_until([&] { return at_server.closed && at_client.closed; }));
    EXPECT_TRUE(at_client.intact);
    EXPECT_EQ(at_client.received, t.bytes);
    EXPECT_EQ(at_server.received, t.bytes);
    EXPECT_EQ(at_client.version, t.version == tls_version::tls1_3 ? "TLSv1.3" : "TLSv1.2");
    EXPECT_EQ(at_server.version, at_client.version);
    EXPECT_EQ(at_server.server_name, "localhost");  // SNI
    // Both queues backed up: the socket took less than was offered.
    EXPECT_GT(at_client.most_queued, 0u);
    EXPECT_GT(at_server.most_queued, 0u);
    // The client's close_notify reads as the end of the server's stream; the
    // server's answer and end close the client's linger.
    EXPECT_EQ(at_server.reason, close_reason::end_of_stream) << to_string(at_server.reason);
    EXPECT_EQ(at_client.reason, close_reason::local) << to_string(at_client.reason);
    EXPECT_EQ(at_server.transport_error, "");
}

INSTANTIATE_TEST_SUITE_P(
    tls, tls_transfer,
    ::testing::Values(transfer_case{"tls13_small_buffers", tls_version::tls1_3, true, 1 << 20, 0, 0},
                      transfer_case{"tls12_small_buffers", tls_version::tls1_2, true, 1 << 20, 0, 0},
                      transfer_case{"tls13_system_buffers", tls_version::tls1_3, false, 2 << 20, 0, 0},
                      transfer_case{"tls13_input_below_a_record", tls_version::tls1_3, false, 256 << 10, 1000,
                                    0},
                      transfer_case{"tls13_key_updates", tls_version::tls1_3, true, 1 << 20, 0, 8}),
    [](const auto& info) { return std::string(info.param.name); });

struct ending_case {
    const char* name;
    bool client_ends;  // else the server ends, after echoing the message
    ending how;
    close_reason other_end_sees;
    friend void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }
};

class tls_ending : public tls_loop_test, public ::testing::WithParamInterface<ending_case> {};

// close_after_send says goodbye with close_notify; close_now drops the TCP
// connection without it, which the other end must report as a truncation
// rather than as an ordinary end of stream.
TEST_P(tls_ending, other_end_tells_goodbye_from_truncation) {
    const ending_case& t = GetParam();
    seen at_server;
    seen at_client;
    const std::string message = pattern(3000);
    const int port = serve(server_context(), [&] {
        auto e = std::make_unique<echo>(loop(), at_server);
        if (!t.client_ends) {
            e->close_after = message.size();
            e->how = t.how;
        }
        return e;
    });
    // When the server ends, the client waits for more than comes back.
    connect<sender>(client_context(), "localhost", port, at_client, message, t.how,
                    t.client_ends ? 0 : 2 * message.size());
    if (!t.client_ends) {
        ASSERT_TRUE(run_until([&] { return at_client.closed; }));
        EXPECT_EQ(at_client.reason, t.other_end_sees) << to_string(at_client.reason);
        EXPECT_GE(at_client.received, t.how == ending::graceful ? message.size() : 0u);
    } else {
        ASSERT_TRUE(run_until([&] { return at_server.closed; }));
        EXPECT_EQ(at_server.reason, t.other_end_sees) << to_string(at_server.reason);
        EXPECT_EQ(at_server.received, message.size());
    }
    ASSERT_TRUE(run_until([&] { return at_server.closed && at_client.closed; }));
}

INSTANTIATE_TEST_SUITE_P(
    tls, tls_ending,
    ::testing::Values(ending_case{"client_graceful", true, ending::graceful, close_reason::end_of_stream},
                      ending_case{"client_abrupt", true, ending::abrupt, close_reason::truncated},
                      ending_case{"server_graceful", false, ending::graceful, close_reason::end_of_stream},
                      ending_case{"server_abrupt", false, ending::abrupt, close_reason::truncated}),
    [](const auto& info) { return std::string(info.param.name); });

// Half-close over TLS: the client sends all it has and ends its side with
// its goodbye; the server, told of that close_notify as the peer's end,
// still echoes everything and only then ends its own side. Both end with
// end_of_stream, the client having read every byte after its own goodbye.
struct half_seen {
    seen s;
    int peer_ends = 0;
};

class half_echo : public connection {
public:
    half_echo(event_loop& loop, half_seen& h, const connection_options& options)
        : connection(loop, options), h_(h) {}
    void on_open() override { note_tls(*this, h_.s); }
    void on_data() override { pump(); }
    void on_drained() override { pump(); }
    void on_peer_end() override {
        ++h_.peer_ends;
        pump();
        if (input().empty()) shutdown_write();  // else once the rest is echoed
    }
    void on_closed(close_reason reason, int error) override { note_close(*this, h_.s, reason, error); }

private:
    void pump() {
        const std::size_t n = std::min(input().size(), output_room());
        if (n == 0 || !write(input().data(), n)) return;
        consume(n);
        h_.s.received += n;
        if (peer_closed() && input().empty()) shutdown_write();
    }
    half_seen& h_;
};

class half_asker : public connection {
public:
    half_asker(event_loop& loop, half_seen& h, std::string payload, const connection_options& options)
        : connection(loop, options), h_(h), payload_(std::move(payload)) {}
    void on_connected() override {
        note_tls(*this, h_.s);
        pump();
    }
    void on_drained() override { pump(); }
    void on_data() override {
        const std::string_view in = input();
        if (in != std::string_view(payload_).substr(h_.s.received, in.size())) h_.s.intact = false;
        h_.s.received += in.size();
        consume(in.size());
    }
    void on_peer_end() override { ++h_.peer_ends; }
    void on_closed(close_reason reason, int error) override { note_close(*this, h_.s, reason, error); }

private:
    void pump() {
        while (sent_ < payload_.size()) {
            const std::size_t n = std::min(payload_.size() - sent_, output_room());
            if (n == 0 || !write(payload_.data() + sent_, n)) return;
            sent_ += n;
        }
        shutdown_write();
    }
    half_seen& h_;
    std::string payload_;
    std::size_t sent_ = 0;
};

TEST_F(tls_loop_test, half_close_answers_after_the_peers_goodbye) {
    connection_options options;
    options.half_close = true;
    options.high_watermark = options.output_capacity;  // the echo reads while its answer waits
    half_seen at_server;
    half_seen at_client;
    const int port =
        serve(server_context(), [&] { return std::make_unique<half_echo>(loop(), at_server, options); });
    const std::string message = pattern(300000);
    connect<half_asker>(client_context(), "localhost", port, at_client, message, options);
    ASSERT_TRUE(run_until([&] { return at_server.s.closed && at_client.s.closed; }));
    EXPECT_EQ(at_server.s.reason, close_reason::end_of_stream) << at_server.s.transport_error;
    EXPECT_EQ(at_client.s.reason, close_reason::end_of_stream) << at_client.s.transport_error;
    EXPECT_EQ(at_server.peer_ends, 1);
    EXPECT_EQ(at_client.peer_ends, 1);
    EXPECT_EQ(at_server.s.received, message.size());
    EXPECT_EQ(at_client.s.received, message.size());
    EXPECT_TRUE(at_client.s.intact);
}

}  // namespace
}  // namespace tls_test
