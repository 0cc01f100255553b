// Set-up every benchmark server shares: the listening socket, the accept
// policy and the command line (`server PORT`).
#ifndef BENCH_SERVER_COMMON_H
#define BENCH_SERVER_COMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bench {

inline constexpr int accept_batch = 64;  // connections taken per readiness of the listener

inline int port_from(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        std::exit(2);
    }
    return std::atoi(argv[1]);
}

inline void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline void tune_listener(int fd) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

inline void tune_connection(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening non-blocking socket on 127.0.0.1:port, or exit.
inline int open_listener(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    tune_listener(fd);
    const sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
        std::perror("bind/listen");
        std::exit(1);
    }
    return fd;
}

// Accepts up to accept_batch connections, non-blocking, handing each to `take`.
template <class F>
void accept_some(int listener, F take) {
    for (int i = 0; i < accept_batch; ++i) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) return;
        tune_connection(fd);
        take(fd);
    }
}

}  // namespace bench

#endif
