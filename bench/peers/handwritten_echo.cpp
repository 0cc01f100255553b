// The echo server as it was written by hand on `dispatcher`, before the host
// layer: kept as the baseline that sockdispatch-echo on the layer is measured
// against (bench/run layer). Every byte a client sends comes back to it.
//
//   handwritten_echo [--port N] [--bind ADDR]
//
// Prints "listening on ADDR:PORT" once ready and runs until SIGINT or SIGTERM.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "handwritten_host.h"
#include "sockdispatch/dispatcher.h"

namespace {

using handwritten::byte_queue;

// Also the most one read takes: a read goes straight into the empty queue.
constexpr std::size_t queue_capacity = 64 * 1024;

struct echo_stats {
    unsigned long connections = 0;
    unsigned long long bytes = 0;
    unsigned long partial_writes = 0;
};

// One accepted client.
class echo_connection : public dispatcher {
public:
    echo_connection(int fd, echo_stats& stats) : out_(queue_capacity), stats_(stats) {
        set_fileno(fd, true);
        set_blocking(false);
        ++stats_.connections;
    }

    // Read only when everything read before has gone back out. A client that
    // never reads therefore stops us reading, the kernel's buffers fill up
    // and its sends block: nothing here grows. And an end of stream is only
    // ever seen with nothing left to send, so closing at once loses nothing.
    bool readable() override { return !closed && out_.empty(); }
    bool writable() override { return !closed && !out_.empty(); }

    void handle_read() override {
        // Events of this pass still come after a close; and a read of size 0 would count as an end of stream.
        if (closed || out_.room() == 0) return;
        const int n = recv(out_.space(), static_cast<unsigned int>(out_.room()), 0);
        if (n <= 0) return;  // nothing yet, or the hooks below have run
        out_.commit(static_cast<std::size_t>(n));
        stats_.bytes += static_cast<unsigned long long>(n);
        handwritten::flush(*this, out_, &stats_.partial_writes);
    }

    void handle_write() override {
        if (closed) return;
        handwritten::flush(*this, out_, &stats_.partial_writes);
    }

    void handle_close() override {
        // At end of stream the descriptor is still open and ours to close. After
        // a failure the module closes it as soon as this returns.
        if (closed) close();
    }

    void handle_error(int) override {
        const int err = errno;
        if (!handwritten::peer_went_away(err))
            std::fprintf(stderr, "echo: fd %d: %s\n", fileno, std::strerror(err));
    }

private:
    byte_queue out_;
    echo_stats& stats_;
};

class echo_server {
public:
    echo_server() : listener_([this](int fd) { connections_.add<echo_connection>(fd, stats_); }) {}
    ~echo_server() { stop(); }
    echo_server(const echo_server&) = delete;
    echo_server& operator=(const echo_server&) = delete;

    bool start(const char* host, int port, std::string& error) { return listener_.open(host, port, error); }
    std::string endpoint() const { return listener_.endpoint(); }

    // Call after every pass: frees the connections the sweep has dropped.
    void after_pass() { connections_.free_swept(); }
    // Closes the listener and every connection; call outside a pass.
    void stop() {
        if (!listener_.closed && listener_.fileno >= 0) listener_.close();
        connections_.close_all();
        dispatcher::delete_closed_channels();
        connections_.free_swept();
    }

    const echo_stats& stats() const { return stats_; }
    unsigned long shed() const { return listener_.shed(); }

private:
    echo_stats stats_;
    handwritten::channel_pool connections_;
    handwritten::listener listener_;
};

}  // namespace

int main(int argc, char** argv) {
    handwritten::server_options options;
    options.port = 7007;
    if (!handwritten::parse_server_options(argc, argv, "handwritten_echo", options)) return 2;

    handwritten::install_signal_handlers();
    echo_server server;
    std::string error;
    if (!server.start(options.host, options.port, error)) {
        std::fprintf(stderr, "handwritten_echo: %s\n", error.c_str());
        return 1;
    }
    std::printf("handwritten_echo: listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);

    handwritten::run_until_stopped([&] { server.after_pass(); });
    server.stop();
    const echo_stats& stats = server.stats();
    std::fprintf(
        stderr, "handwritten_echo: %lu connections, %llu bytes echoed, %lu dropped for want of descriptors\n",
        stats.connections, stats.bytes, server.shed());
    return 0;
}
