// A server and a client on the module alone, on loopback: a listening
// channel accepts one connection, a client connects under way, both send
// 1 MiB through small send buffers, shut down, read the peer's end of stream
// and close, and `loop` returns once every channel is swept.
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "recording_host.h"

namespace {

// Bounds the whole run: every channel asks it once per pass, and once the
// pass count or the time is used up every channel gives up and closes, so
// `loop` ends either way. It also resets the timeout that select shortens.
struct budget {
    timeval timeout{2, 0};
    int asks = 0;
    bool expired = false;
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);

    bool spend() {
        timeout = {2, 0};
        if (++asks > 200000 || std::chrono::steady_clock::now() > deadline) expired = true;
        return !expired;
    }
};

void small_send_buffer(int fd) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    bound_blocking(fd);
}

std::string payload(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Sends `out` from handle_write as far as each call gets, then shuts down
// its side; reads until the peer's end of stream, but leaves that end
// unread until its own data is out, since end of stream marks it closed.
class streamer : public dispatcher {
public:
    streamer(budget& b, std::string out, std::size_t expect)
        : budget_(b), out(std::move(out)), expect(expect) {}

    budget& budget_;
    std::string out;
    std::size_t sent = 0;
    std::string in;
    std::size_t expect;
    int partial_writes = 0;
    int connects = 0;
    int connect_error = -1;
    int errors = 0;

    bool readable() override {
        if (!budget_.spend()) {
            if (!closed) close();
            return false;
        }
        return in.size() < expect || sent == out.size();
    }
    bool writable() override { return !closed && sent < out.size(); }

    void handle_connect() override {
        ++connects;
        socklen_t len = sizeof connect_error;
        ::getsockopt(fileno, SOL_SOCKET, SO_ERROR, &connect_error, &len);
    }

    void handle_write() override {
        if (closed || sent == out.size()) return;
        const int n = send(out.data() + sent, static_cast<unsigned>(out.size() - sent), 0);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
        if (write_blocked) ++partial_writes;
        if (sent == out.size()) ::shutdown(fileno, SHUT_WR);
    }

    void handle_read() override {
        if (closed) return;
        char buf[65536];
        const int n = recv(buf, sizeof buf, 0);
        if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    }

    // End of stream leaves the descriptor open; a hard failure closes it
    // right after this hook.
    void handle_close() override {
        if (closed) close();
    }
    void handle_error(int) override { ++errors; }
};

class listener : public dispatcher {
public:
    listener(budget& b, streamer& server) : budget_(b), server_(server) {}
    int accepted = 0;

    bool readable() override {
        if (!budget_.spend()) {
            if (!closed) close();
            return false;
        }
        return !closed;
    }

    void handle_accept() override {
        const int fd = accept(nullptr, nullptr);
        if (fd < 0) return;
        ++accepted;
        server_.set_fileno(fd, true);
        server_.set_blocking(false);
        small_send_buffer(fd);
        close();  // one connection is all this server takes
    }

private:
    budget& budget_;
    streamer& server_;
};

using end_to_end = channel_test;

TEST_F(end_to_end, a_megabyte_each_way_through_small_buffers_then_loop_returns) {
    const std::size_t size = 1 << 20;
    budget b;
    streamer server(b, payload(size, 1), size);
    streamer client(b, payload(size, 2), size);
    listener accepting(b, server);

    ASSERT_TRUE(listen_on_loopback(accepting, 8));
    bound_blocking(accepting.fileno);

    ASSERT_TRUE(client.create_socket(AF_INET, SOCK_STREAM, 0));
    small_send_buffer(client.fileno);
    sockaddr_in to = loopback(port_of(accepting.fileno));
    errno = 0;
    ASSERT_EQ(client.connect(reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(errno, EINPROGRESS);
    EXPECT_FALSE(client.connected);
    const int listen_fd = accepting.fileno;
    const int client_fd = client.fileno;

    dispatcher::loop(&b.timeout);

    ASSERT_FALSE(b.expired) << "gave up after " << b.asks << " asks";
    EXPECT_TRUE(dispatcher::channels.empty());
    EXPECT_EQ(accepting.accepted, 1);
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.connect_error, 0);
    EXPECT_EQ(server.connects, 0);
    for (streamer* s : {&server, &client}) {
        SCOPED_TRACE(s == &server ? "server" : "client");
        EXPECT_EQ(s->sent, size);
        EXPECT_GT(s->partial_writes, 0);
        EXPECT_EQ(s->errors, 0);
        EXPECT_TRUE(s->closed);
        EXPECT_FALSE(is_open(s->fileno));
    }
    EXPECT_TRUE(client.in == server.out) << "client received " << client.in.size() << " bytes";
    EXPECT_TRUE(server.in == client.out) << "server received " << server.in.size() << " bytes";

    const int server_fd = server.fileno;
    auto quoted = [](const char* f, int fd) {
        std::string s(f);
        s.replace(s.find("%d"), 2, std::to_string(fd));
        return s;
    };
    std::vector<std::string> expected = {
        quoted("dispatcher::create_socket: new socket fd=%d\n", listen_fd),
        quoted("dispatcher::create_socket: new socket fd=%d\n", client_fd),
        quoted("Fileno %d closed properly\n", listen_fd),
        quoted("Fileno %d closed properly\n", server_fd),
        quoted("Fileno %d closed properly\n", client_fd),
        "Channel being deleted now\n",
        "Channel being deleted now\n",
        "Channel being deleted now\n",
    };
    std::vector<std::string> seen = capture::texts(capture::sink::dbg);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], expected[0]);
    EXPECT_EQ(seen[1], expected[1]);
    EXPECT_EQ(seen[2], expected[2]) << "the listener closes in its first accept";
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

}  // namespace
