// Holds COUNT idle keep-alive connections to 127.0.0.1:PORT for SECONDS:
// each sends one request and reads its answer, then stays silent. Prints
// "ready" once all are in place; exits by itself when the time is up. Each
// line read from stdin meanwhile is answered with "dropped N": how many of
// the connections the server has closed or reset since.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "server_common.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT COUNT SECONDS\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    const sockaddr_in a = bench::loopback(port);
    const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            std::perror("idle_crowd connect");
            return 1;
        }
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) return 1;
        char buf[512];
        if (read(fd, buf, sizeof buf) <= 0) {
            std::fprintf(stderr, "idle_crowd: no answer on connection %d\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<pollfd> watched(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) watched[i] = {fds[i], POLLRDHUP, 0};
    bool asking = true;  // until stdin ends; then the time is slept out
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!asking) {
            std::this_thread::sleep_for(left);
            break;
        }
        pollfd in{0, POLLIN, 0};
        const int ready = poll(&in, 1, static_cast<int>(left.count()));
        if (ready < 0) return 1;
        if (ready == 0) break;
        char line[64];
        if (fgets(line, sizeof line, stdin) == nullptr) {
            asking = false;
            continue;
        }
        const int seen = poll(watched.data(), watched.size(), 0);
        if (seen < 0) return 1;
        std::size_t dropped = 0;
        for (const pollfd& p : watched) dropped += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        std::printf("dropped %zu\n", dropped);
        std::fflush(stdout);
    }
    for (int fd : fds) close(fd);
    return 0;
}
