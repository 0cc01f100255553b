// Records that arrive together: a read takes all that has come off the
// socket, so the records beyond the first wait inside the transport where
// select cannot see them, and must still be read; part of a record waits
// for the rest from the socket, and must not be read for over and over.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_support.h"

namespace tls_test {
namespace {

// A client and a server transport, each on a socketpair whose other end the
// test holds: the records pass between them only as the test moves them.
class tls_records : public tls_loop_test {
protected:
    void SetUp() override {
        tls_loop_test::SetUp();
        std::tie(client_fd_, client_wire_) = socket_pair();
        std::tie(server_fd_, server_wire_) = socket_pair();
        client_ = client_context().make_transport("localhost");
        server_ = server_context().make_transport();
        ASSERT_TRUE(client_->start(client_fd_, false)) << client_->error_text();
        ASSERT_TRUE(server_->start(server_fd_, true)) << server_->error_text();
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
        tls_loop_test::TearDown();
    }

    // All that one side's transport wrote so far.
    static std::string take(int wire) {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(wire, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    static void give(int wire, std::string_view bytes) {
        ASSERT_EQ(::write(wire, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // hold_last_flight: what the server writes as it finishes (its tickets)
    // stays in the transport.
    bool handshake(bool hold_last_flight = false) {
        bool client_done = false;
        bool server_done = false;
        for (int i = 0; i < 20 && !(client_done && server_done); ++i) {
            // A finished handshake's last flight waits for the push.
            if (!client_done) client_done = client_->handshake().status == transport_status::done;
            EXPECT_EQ(client_->push().status, transport_status::done);
            give(server_wire_, take(client_wire_));
            if (!server_done) server_done = server_->handshake().status == transport_status::done;
            if (server_done && hold_last_flight) break;
            EXPECT_EQ(server_->push().status, transport_status::done);
            give(client_wire_, take(server_wire_));
        }
        return client_done && server_done;
    }

    // What the client's write of `text` put on the wire: one record.
    std::string record_of(std::string_view text) {
        const transport_result r = client_->write(text.data(), text.size());
        EXPECT_EQ(r.status, transport_status::done);
        EXPECT_EQ(r.bytes, text.size());
        EXPECT_EQ(client_->push().status, transport_status::done);
        return take(client_wire_);
    }

    // What the connection's two ways of knowing that input waits would say.
    bool select_sees_input() const {
        pollfd p{server_fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    std::string read_at_server(transport_status& status) {
        char buffer[256];
        const transport_result r = server_->read(buffer, sizeof buffer);
        status = r.status;
        return std::string(buffer, r.bytes);
    }

    int client_fd_ = -1, client_wire_ = -1, server_fd_ = -1, server_wire_ = -1;
    std::unique_ptr<transport> client_;
    std::unique_ptr<transport> server_;
};

TEST_F(tls_records, whole_records_wait_where_the_connection_looks_and_part_of_one_waits_on_the_socket) {
    ASSERT_TRUE(handshake());
    const std::string first = record_of("first request");
    const std::string second = record_of("second request");
    const std::string third = record_of("third request");
    // Two whole records and a few bytes of the third, in one go.
    give(server_wire_, first + second + third.substr(0, 7));

    transport_status status;
    EXPECT_EQ(read_at_server(status), "first request");
    EXPECT_TRUE(server_->buffered_input() || select_sees_input()) << "the second record would wait unread";
    EXPECT_EQ(read_at_server(status), "second request");
    EXPECT_EQ(read_at_server(status), "");
    EXPECT_EQ(status, transport_status::want_read);
    // Else the connection would read for the rest over and over.
    EXPECT_FALSE(server_->buffered_input()) << "part of a record: only the socket can complete it";
    EXPECT_FALSE(select_sees_input());

    give(server_wire_, third.substr(7));
    EXPECT_EQ(read_at_server(status), "third request");
    EXPECT_FALSE(server_->buffered_input());
}

// An answer that closes: the server's tickets, the answer and its
// close_notify leave together with the goodbye, one send that wakes the
// client once, and the client reads all of it whole.
TEST_F(tls_records, the_last_flight_an_answer_and_the_goodbye_leave_in_one_push) {
    ASSERT_TRUE(handshake(true));
    const std::size_t tickets = server_->held_output();
    EXPECT_GT(tickets, 0u) << "TLS 1.3 tickets go out as the handshake finishes";
    EXPECT_EQ(take(server_wire_), "");

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const transport_result w = server_->write(answer.data(), answer.size());
    ASSERT_EQ(w.status, transport_status::done);
    ASSERT_EQ(w.bytes, answer.size());
    EXPECT_GT(server_->held_output(), tickets + answer.size());
    EXPECT_EQ(take(server_wire_), "") << "a written record waits for the push";

    ASSERT_EQ(server_->shutdown().status, transport_status::done);
    EXPECT_EQ(server_->held_output(), 0u);
    const std::string wire = take(server_wire_);
    ASSERT_FALSE(wire.empty());
    give(client_wire_, wire);

    char buffer[256];
    transport_result r = client_->read(buffer, sizeof buffer);
    ASSERT_EQ(r.status, transport_status::done);
    EXPECT_EQ(std::string(buffer, r.bytes), answer);
    r = client_->read(buffer, sizeof buffer);
    EXPECT_EQ(r.status, transport_status::closed) << "the close_notify came with the answer";
    // A second goodbye writes nothing more.
    EXPECT_EQ(server_->shutdown().status, transport_status::done);
    EXPECT_EQ(take(server_wire_), "");
}

// The client's request and its goodbye come together; the answer, more than
// the socket takes at once, is all in the transport as the connection's
// queue empties. The connection stays until that went out too, then answers
// the goodbye: the client reads the answer whole and then the close_notify.
class answers_once : public connection {
public:
    answers_once(event_loop& loop, seen& s, std::string answer)
        : connection(loop), s_(s), answer_(std::move(answer)) {}
    void on_data() override {
        consume(input().size());
        if (!answered_) write(answer_);
        answered_ = true;
    }
    void on_closed(close_reason reason, int error) override { note_close(*this, s_, reason, error); }

private:
    seen& s_;
    std::string answer_;
    bool answered_ = false;
};

// Handshakes the client with the connection on the loop, `pass` moving the
// loop between its steps.
template <class Pass>
void client_handshake(transport& client, Pass pass) {
    bool shaken = false;
    for (int i = 0; i < 200 && !shaken; ++i) {
        shaken = client.handshake().status == transport_status::done;
        ASSERT_EQ(client.push().status, transport_status::done);
        pass();
    }
    ASSERT_TRUE(shaken);
}

TEST_F(tls_loop_test, output_held_in_the_transport_goes_out_before_the_peers_goodbye_is_answered) {
    // The goodbye with the request, or once the answer has left the queue
    // and waits in the transport.
    for (const bool with_request : {true, false}) {
        SCOPED_TRACE(with_request ? "goodbye with the request" : "goodbye once the answer is held");
        auto [server_fd, client_fd] = socket_pair();
        const int small = 4096;
        ASSERT_EQ(::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        seen at_server;
        const std::string answer = pattern(48 * 1024);  // below what the driver gathers before it pushes
        answers_once& c = loop().make<answers_once>(loop(), at_server, answer);
        ASSERT_TRUE(use_tls(c, server_context()));
        ASSERT_TRUE(c.adopt(server_fd));
        disown(server_fd);  // the connection closes it
        std::unique_ptr<transport> client = client_context().make_transport("localhost");
        ASSERT_TRUE(client->start(client_fd, false));

        // One pass of the loop, 100 ms at most.
        const auto pass = [this] { run_until([] { return false; }, 1); };
        ASSERT_NO_FATAL_FAILURE(client_handshake(*client, pass));
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        ASSERT_EQ(client->write(request.data(), request.size()).bytes, request.size());
        if (!with_request) {
            ASSERT_EQ(client->push().status, transport_status::done);
            for (int i = 0; i < 200 && tls_of(c)->held_output() == 0; ++i) pass();
            ASSERT_GT(tls_of(c)->held_output(), 0u);
            ASSERT_EQ(c.output_size(), 0u);
        }
        ASSERT_EQ(client->shutdown().status, transport_status::done);  // pushes the request with it

        std::string got;
        transport_status last = transport_status::done;
        char buffer[16 * 1024];
        for (int i = 0; i < 2000 && !at_server.closed; ++i) {
            pass();
            const transport_result r = client->read(buffer, sizeof buffer);
            got.append(buffer, r.bytes);
            if (r.bytes == 0) last = r.status;
        }
        ASSERT_TRUE(at_server.closed);
        for (int i = 0; i < 100 && (last == transport_status::done || last == transport_status::want_read);
             ++i) {
            const transport_result r = client->read(buffer, sizeof buffer);
            got.append(buffer, r.bytes);
            if (r.bytes == 0) last = r.status;
        }
        EXPECT_EQ(got.size(), answer.size());
        EXPECT_TRUE(got == answer);
        EXPECT_EQ(last, transport_status::closed) << "the close_notify came after the whole answer";
        EXPECT_EQ(at_server.reason, close_reason::end_of_stream);
    }
}

// Bytes the kernel has not yet had acknowledged.
int unsent_on(int fd) {
    int unsent = -1;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) return -1;
    return unsent;
}

// Answers the first request with `answer` and keeps what it saw when it was
// told that all of it was sent.
class answers_and_waits : public connection {
public:
    answers_and_waits(event_loop& loop, seen& s, std::string answer, const connection_options& options = {})
        : connection(loop, options), s_(s), answer_(std::move(answer)) {}
    void on_data() override {
        consume(input().size());
        if (!answered_) write(answer_);
        answered_ = true;
    }
    void on_all_sent() override {
        ++all_sent;
        held_then = tls_of(*this)->held_output();
        unsent_then = unsent_on(fileno);
    }
    void on_closed(close_reason reason, int error) override { note_close(*this, s_, reason, error); }

    int all_sent = 0;
    std::size_t held_then = 0;
    int unsent_then = -1;

private:
    seen& s_;
    std::string answer_;
    bool answered_ = false;
};

class tls_held_output : public tls_loop_test {
protected:
    // A loopback TCP pair, both ends non-blocking and closed at tear-down,
    // with small buffers: the server's answer soon fills them.
    std::pair<int, int> tcp_pair() {
        const int small = 4096;
        const int server = own(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(server, 1), 0);
        EXPECT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&at), &length), 0);
        const int client = own(::socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        const int accepted = own(::accept4(server, nullptr, nullptr, SOCK_NONBLOCK));
        EXPECT_GE(accepted, 0);
        EXPECT_EQ(::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        EXPECT_EQ(::fcntl(client, F_SETFL, O_NONBLOCK), 0);
        return {accepted, client};
    }

    void pass() {
        run_until([] { return false; }, 1);
    }

    // `c` over TLS on the server's end of tcp_pair(), a client transport on
    // the other: the handshake done, the client sends a request.
    void handshake_and_ask(connection& c, int server_fd, int client_fd, std::unique_ptr<transport>& client) {
        ASSERT_TRUE(use_tls(c, server_context()));
        ASSERT_TRUE(c.adopt(server_fd));
        disown(server_fd);
        client = client_context().make_transport("localhost");
        ASSERT_TRUE(client->start(client_fd, false));
        ASSERT_NO_FATAL_FAILURE(client_handshake(*client, [this] { pass(); }));
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        ASSERT_EQ(client->write(request.data(), request.size()).bytes, request.size());
        ASSERT_EQ(client->push().status, transport_status::done);
    }

    // Reads what has come, as raw bytes.
    static std::size_t read_raw(int fd) {
        std::size_t n = 0;
        char buffer[16 * 1024];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) n += static_cast<std::size_t>(got);
        return n;
    }
};

// The answer has left the connection's queue but part of it waits in the
// transport for room. The client then reads all the socket holds, so the
// kernel's queue is empty: the promise is not kept yet, and is once the
// transport's part went out and the client took it.
TEST_F(tls_held_output, all_sent_waits_for_what_the_transport_holds) {
    auto [server_fd, client_fd] = tcp_pair();
    seen at_server;
    answers_and_waits& c = loop().make<answers_and_waits>(loop(), at_server, pattern(48 * 1024));
    std::unique_ptr<transport> client;
    ASSERT_NO_FATAL_FAILURE(handshake_and_ask(c, server_fd, client_fd, client));
    for (int i = 0; i < 200 && tls_of(c)->held_output() == 0; ++i) pass();
    ASSERT_GT(tls_of(c)->held_output(), 0u) << "the answer should fill the socket";
    ASSERT_EQ(c.output_size(), 0u);

    std::size_t taken = 0;
    for (int i = 0; i < 500 && unsent_on(server_fd) != 0; ++i) {
        taken += read_raw(client_fd);
        pollfd p{client_fd, POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    ASSERT_EQ(unsent_on(server_fd), 0);
    const std::size_t held = tls_of(c)->held_output();
    ASSERT_GT(held, 0u);
    c.notify_when_all_sent();
    loop().run_timers();
    EXPECT_EQ(c.all_sent, 0) << held << " bytes still in the transport";

    ASSERT_TRUE(run_until([&] {
        taken += read_raw(client_fd);
        return c.all_sent != 0;
    }));
    EXPECT_EQ(c.all_sent, 1);
    EXPECT_EQ(c.held_then, 0u);
    EXPECT_EQ(c.unsent_then, 0);
    taken += read_raw(client_fd);
    EXPECT_GT(taken, 48u * 1024) << "the whole answer in records";
    c.close_now();
    pass();
}

// Records held in the transport for room are output still queued: the read
// timeout does not take them for an idle connection, and the write timeout
// counts from the last push that moved any of them.
using namespace std::chrono_literals;

class tls_held_output_timed : public tls_held_output {
protected:
    clock_source& clock() override { return clock_; }
    manual_clock clock_;
};

TEST_F(tls_held_output_timed, records_waiting_for_room_count_for_the_write_timeout) {
    auto [server_fd, client_fd] = tcp_pair();
    seen at_server;
    connection_options options;
    options.read_timeout = 2s;
    options.write_timeout = 5s;
    answers_and_waits& c = loop().make<answers_and_waits>(loop(), at_server, pattern(60 * 1024), options);
    std::unique_ptr<transport> client;
    ASSERT_NO_FATAL_FAILURE(handshake_and_ask(c, server_fd, client_fd, client));
    for (int i = 0; i < 200 && tls_of(c)->held_output() == 0; ++i) passes(1);
    ASSERT_GT(tls_of(c)->held_output(), 0u) << "the answer should fill the socket";
    ASSERT_EQ(c.output_size(), 0u);

    clock_.advance(3s);
    passes(5);
    EXPECT_FALSE(at_server.closed) << "ended as " << to_string(at_server.reason) << " with output held";

    ASSERT_GT(read_raw(client_fd), 0u);
    const std::size_t held = tls_of(c)->held_output();
    for (int i = 0; i < 200 && tls_of(c)->held_output() == held; ++i) passes(1);
    ASSERT_GT(tls_of(c)->held_output(), 0u) << "the client took the whole answer";
    ASSERT_LT(tls_of(c)->held_output(), held) << "no push moved any of it";
    clock_.advance(3s);
    passes(5);
    EXPECT_FALSE(at_server.closed) << "ended as " << to_string(at_server.reason) << " after progress";

    clock_.advance(3s);
    passes(5);
    EXPECT_TRUE(at_server.closed);
    EXPECT_EQ(at_server.reason, close_reason::write_timeout) << to_string(at_server.reason);
}

// Streams `total` bytes of pattern() as room opens, then closes after send;
// notes the most the transport held at once.
class streams : public connection {
public:
    streams(event_loop& loop, seen& s, const std::string& data, std::size_t& most_held,
            const connection_options& options)
        : connection(loop, options), s_(s), data_(data), most_held_(most_held) {}
    void on_open() override { pump(); }
    void on_drained() override { pump(); }
    void on_closed(close_reason reason, int error) override { note_close(*this, s_, reason, error); }

private:
    void pump() {
        while (sent_ < data_.size() && output_room() > 0) {
            const std::size_t n = std::min(data_.size() - sent_, output_room());
            if (!write(data_.data() + sent_, n)) return;
            sent_ += n;
        }
        if (tls_transport* t = tls_of(*this)) most_held_ = std::max(most_held_, t->held_output());
        if (sent_ == data_.size()) close_after_send();
    }
    seen& s_;
    const std::string& data_;
    std::size_t& most_held_;
    std::size_t sent_ = 0;
};

// Checks what comes against `data`; with `reset_after` it closes with
// unread input once that much came, which resets the connection.
class checks_stream : public connection {
public:
    checks_stream(event_loop& loop, seen& s, const std::string& data, std::size_t reset_after,
                  const connection_options& options)
        : connection(loop, options), s_(s), data_(data), reset_after_(reset_after) {}
    void on_connected() override { s_.opened = true; }
    void on_data() override {
        const std::string_view in = input();
        if (s_.received + in.size() > data_.size() ||
            in != std::string_view(data_).substr(s_.received, in.size()))
            s_.intact = false;
        s_.received += in.size();
        consume(in.size());
        if (reset_after_ != 0 && s_.received >= reset_after_) {
            const linger now{1, 0};
            ::setsockopt(fileno, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            close_now();
        }
    }
    void on_closed(close_reason reason, int error) override { note_close(*this, s_, reason, error); }

private:
    seen& s_;
    const std::string& data_;
    std::size_t reset_after_;
};

// An answer many times the socket's buffers arrives whole and in order, the
// transport never holding more than it gathers before a push and a record;
// a client that resets part way ends the server's connection as a reset.
TEST_F(tls_held_output, a_large_answer_arrives_whole_or_a_reset_ends_it) {
    const std::string data = pattern(8 * 1024 * 1024);
    const struct {
        const char* name;
        std::size_t reset_after;
    } cases[] = {{"read whole", 0}, {"reset after 1 MiB", 1024 * 1024}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        seen at_server;
        seen at_client;
        std::size_t most_held = 0;
        connection_options server_options;
        server_options.send_buffer = 16 * 1024;
        const int port = serve(server_context(), [&] {
            return std::make_unique<streams>(loop(), at_server, data, most_held, server_options);
        });
        connection_options client_options;
        client_options.receive_buffer = 16 * 1024;
        connect<checks_stream>(client_context(), "localhost", port, at_client, data, k.reset_after,
                               client_options);
        ASSERT_TRUE(run_until([&] { return at_client.closed && at_server.closed; }));
        EXPECT_TRUE(at_client.intact);
        EXPECT_GT(most_held, 0u) << "the socket should have been full at times";
        EXPECT_LE(most_held, 64u * 1024 + 17 * 1024);
        if (k.reset_after == 0) {
            EXPECT_EQ(at_client.received, data.size());
            EXPECT_EQ(at_client.reason, close_reason::end_of_stream) << to_string(at_client.reason);
        } else {
            EXPECT_GE(at_client.received, k.reset_after);
            EXPECT_LT(at_client.received, data.size());
            EXPECT_EQ(at_server.reason, close_reason::reset) << to_string(at_server.reason);
        }
    }
}

// A connection's view of the same: many small records sent at once are all
// read and echoed, though select reports the socket readable only once.
TEST_F(tls_loop_test, small_records_sent_together_are_all_echoed) {
    seen at_server;
    seen at_client;
    const int port = serve_echo(server_context(), at_server);
    constexpr int messages = 64;
    const std::string message = "a message of its own record;";
    sender& c = connect<sender>(client_context(), "localhost", port, at_client, std::string(),
                                ending::graceful, messages * message.size());
    ASSERT_TRUE(run_until([&] { return at_client.opened && at_server.opened; }));
    for (int i = 0; i < messages; ++i) ASSERT_TRUE(c.write(message));  // each goes out as a record at once
    // A read-ahead record left unread waits for nothing: the 100 ms passes
    // run out first.
    ASSERT_TRUE(run_until([&] { return at_client.closed && at_server.closed; }, 100));
    EXPECT_EQ(at_server.received, messages * message.size());
    EXPECT_EQ(at_client.received, messages * message.size());
}

}  // namespace
}  // namespace tls_test
