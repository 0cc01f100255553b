// Holds COUNT idle keep-alive connections to 127.0.0.1:PORT for SECONDS:
// each sends one request and reads its answer, then stays silent. Prints
// "ready" once all are in place; exits by itself when the time is up.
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
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds) close(fd);
    return 0;
}
