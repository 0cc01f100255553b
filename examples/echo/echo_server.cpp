#include "echo/echo_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace examples {

namespace {

// Also the most one read takes: a read goes straight into the empty queue.
constexpr std::size_t queue_capacity = 64 * 1024;

}  // namespace

echo_connection::echo_connection(int fd, echo_stats& stats) : out_(queue_capacity), stats_(stats) {
    set_fileno(fd, true);
    set_blocking(false);
    ++stats_.connections;
}

void echo_connection::handle_read() {
    // Events of this pass still come after a close; and a read of size 0 would count as an end of stream.
    if (closed || out_.room() == 0) return;
    const int n = recv(out_.space(), static_cast<unsigned int>(out_.room()), 0);
    if (n <= 0) return;  // nothing yet, or the hooks below have run
    out_.commit(static_cast<std::size_t>(n));
    stats_.bytes += static_cast<unsigned long long>(n);
    flush(*this, out_, &stats_.partial_writes);
}

void echo_connection::handle_write() {
    if (closed) return;
    flush(*this, out_, &stats_.partial_writes);
}

void echo_connection::handle_close() {
    // At end of stream the descriptor is still open and ours to close. After
    // a failure the module closes it as soon as this returns.
    if (closed) close();
}

void echo_connection::handle_error(int) {
    const int err = errno;
    if (!peer_went_away(err)) std::fprintf(stderr, "echo: fd %d: %s\n", fileno, std::strerror(err));
}

echo_server::echo_server() : listener_([this](int fd) { connections_.add<echo_connection>(fd, stats_); }) {}

echo_server::~echo_server() { stop(); }

bool echo_server::start(const char* host, int port, std::string& error) {
    return listener_.open(host, port, error);
}

void echo_server::stop() {
    if (!listener_.closed && listener_.fileno >= 0) listener_.close();
    connections_.close_all();
    dispatcher::delete_closed_channels();
    connections_.free_swept();
}

}  // namespace examples
