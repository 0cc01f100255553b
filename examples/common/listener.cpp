/*
 * Opens one TCP socket and then drains its pending connections, up to 64 for each accept event,
 * handing usable descriptors to the callback. When descriptors run out, a spare one held since
 * construction is given up for a moment, so that a waiting connection can be accepted and dropped.
 * port and endpoint ask the kernel, so after a successful open they show the number it picked for
 * port 0.
 */
#include "common/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/host.h"

namespace examples {

namespace {

// Enough to empty a burst of connections without starving the other
// channels of the pass.
constexpr int accepts_per_event = 64;

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

listener::listener(adopt_fn adopt) : adopt_(std::move(adopt)), spare_(open_spare()) {}

listener::~listener() {
    if (spare_ >= 0) ::close(spare_);
}

bool listener::open(const char* host, int port, std::string& error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!make_address(host, port, address, length)) {
        error = std::string("not an IPv4 or IPv6 address: ") + host;
        return false;
    }
    if (!create_socket(address.ss_family, SOCK_STREAM, 0)) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(fileno, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const char* step = "bind";
    int result = bind(reinterpret_cast<const sockaddr*>(&address), length);
    if (result == 0) {
        step = "listen";
        result = listen(SOMAXCONN);
    }
    if (result != 0) {
        // The text is built before close(), which could overwrite errno.
        error = std::string(step) + " " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

int listener::port() const { return local_port(fileno); }

std::string listener::endpoint() const { return local_endpoint(fileno); }

void listener::handle_accept() {
    for (int i = 0; i < accepts_per_event; ++i) {
        const int fd = accept(nullptr, nullptr);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err == EMFILE || err == ENFILE) {
                if (!shed_one()) return;
                continue;
            }
            // The connection went away before we took it, or a signal came.
            if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
            std::fprintf(stderr, "accept: %s\n", std::strerror(err));
            return;
        }
        if (fd >= FD_SETSIZE) {  // select could never watch it
            ::close(fd);
            ++shed_;
            continue;
        }
        adopt_(fd);
    }
}

bool listener::shed_one() {
    if (spare_ < 0) spare_ = open_spare();
    if (spare_ < 0) {
        std::fprintf(stderr, "accept: out of descriptors, and no spare one to free\n");
        return false;
    }
    ::close(spare_);
    // This accept takes the slot just freed. ENFILE concerns the whole system, so another process
    // may get there first; then nothing is shed and handle_accept tries again.
    const int fd = ::accept(fileno, nullptr, nullptr);
    if (fd >= 0) {
        ::close(fd);
        ++shed_;
    }
    // Reopened only after fd is closed, or no slot might be left for it. If this fails, spare_ is
    // negative and the next call tries again at its start.
    spare_ = open_spare();
    return true;
}

}  // namespace examples
