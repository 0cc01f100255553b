// A host with its own print functions: a byte written to one end of a
// socketpair reaches handle_read within one bounded pass.
#include <sockdispatch/diagnostics.h>
#include <sockdispatch/dispatcher.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {
int lines = 0;
}

void srv_dbgprintf(const char*, ...) { ++lines; }
void srv_internal_dbgprintf(const char*, ...) { ++lines; }

struct reader : dispatcher {
    int reads = 0;
    bool readable() override { return true; }
    void handle_read() override {
        char c;
        if (recv(&c, 1, 0) == 1 && c == 'x') ++reads;
    }
};

int main() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 2;
    reader r;
    r.set_fileno(fds[0], true);
    if (write(fds[1], "x", 1) != 1) return 2;
    timeval timeout{5, 0};
    const int ran = dispatcher::loop1(&timeout);
    r.close();
    ::close(fds[1]);
    timeout = {0, 0};
    dispatcher::loop1(&timeout);  // sweeps the closed channel
    if (ran != 1 || r.reads != 1 || lines == 0 || !dispatcher::channels.empty()) {
        std::fprintf(stderr, "probe: ran %d, reads %d, lines %d, channels %zu\n", ran, r.reads, lines,
                     dispatcher::channels.size());
        return 1;
    }
    std::printf("probe: handle_read ran, %d lines through the host's print functions\n", lines);
    return 0;
}
