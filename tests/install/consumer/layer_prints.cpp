// A program on the host layer with its own srv_dbgprintf, linked with
// sockdispatch::host alone: its definition, not the default the layer brings,
// gets the lifecycle line of a connection that the peer ended.
#include <sockdispatch/diagnostics.h>
#include <sockdispatch/host.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
int closed_lines = 0;
}

void srv_dbgprintf(const char* format, ...) {
    if (std::strcmp(format, "Fileno %d closed properly\n") == 0) ++closed_lines;
}

struct drain : sockdispatch::connection {
    using connection::connection;
    void on_data() override { consume(input().size()); }
};

int main() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 2;
    sockdispatch::event_loop loop;
    if (!loop.make<drain>(loop).adopt(fds[0])) return 2;
    ::close(fds[1]);  // the end of stream closes the connection
    sockdispatch::timer bound(loop.timers(), [] {});
    for (int pass = 0; pass < 50 && closed_lines == 0; ++pass) {
        bound.start(std::chrono::milliseconds(100));
        loop.run_once();
    }
    if (closed_lines != 1) {
        std::fprintf(stderr, "layer prints: %d lines through the program's srv_dbgprintf\n", closed_lines);
        return 1;
    }
    std::printf("layer prints: the program's srv_dbgprintf took the close\n");
    return 0;
}
