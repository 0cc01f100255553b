// A host that records each event hook it receives, with the flags, errno and
// the number of diagnostic lines at that moment, so tests can check the order
// of hooks against the lines; plus loopback helpers for the socket tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "sockdispatch/dispatcher.h"

struct hook_call {
    std::string hook;
    int arg = 0;  // handle_error's argument
    int err = 0;  // errno on entry
    bool accepting = false;
    bool connected = false;
    bool closed = false;
    bool write_blocked = false;
    bool open = false;      // the descriptor was open on entry
    std::size_t lines = 0;  // diagnostic lines recorded before the call
};

inline bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class recording_host : public dispatcher {
public:
    std::vector<hook_call> calls;
    bool want_read = false;
    bool want_write = false;
    // Optional behaviour run after a hook has been recorded.
    std::function<void(recording_host&)> on_read, on_write, on_close, on_accept, on_connect;

    bool readable() override { return want_read; }
    bool writable() override { return want_write; }
    void handle_connect() override { run("handle_connect", 0, on_connect); }
    void handle_read() override { run("handle_read", 0, on_read); }
    void handle_write() override { run("handle_write", 0, on_write); }
    void handle_close() override { run("handle_close", 0, on_close); }
    void handle_accept() override { run("handle_accept", 0, on_accept); }
    void handle_error(int r) override { run("handle_error", r, nullptr); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.hook);
        return out;
    }

private:
    void run(const char* hook, int arg, const std::function<void(recording_host&)>& then) {
        const int err = errno;  // before anything else can touch it
        hook_call c;
        c.hook = hook;
        c.arg = arg;
        c.err = err;
        c.accepting = accepting;
        c.connected = connected;
        c.closed = closed;
        c.write_blocked = write_blocked;
        c.open = is_open(fileno);
        c.lines = capture::lines().size();
        calls.push_back(c);
        errno = err;
        if (then) then(*this);
    }
};

// The two lines of a close that succeeds.
inline std::vector<capture::line> closed_properly(int fd) {
    const std::string n = std::to_string(fd);
    return {capture::internal("closing channel #%d\n", "closing channel #" + n + "\n"),
            capture::dbg("Fileno %d closed properly\n", "Fileno " + n + " closed properly\n")};
}

inline sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline unsigned short port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A TCP listener on 127.0.0.1 and an ephemeral port; -1 on failure.
inline int tcp_listener(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes `d` a registered, non-blocking listener on 127.0.0.1 and an
// ephemeral port, through the module's own calls; false if one failed.
inline bool listen_on_loopback(dispatcher& d, unsigned int backlog) {
    sockaddr_in any_port = loopback(0);
    return d.create_socket(AF_INET, SOCK_STREAM, 0) &&
           d.bind(reinterpret_cast<sockaddr*>(&any_port), sizeof any_port) == 0 && d.listen(backlog) == 0;
}

// A call that should not block but does (or a signal that fails to
// interrupt one) ends after 5 s instead of hanging, and the test fails on
// its result. Covers read, write, accept and connect.
inline void bound_blocking(int fd) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Waits at most `ms` for `fd` to become readable (or writable).
inline bool wait_ready(int fd, bool for_write, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv) == 1;
}
