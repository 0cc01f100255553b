// A host may keep a dispatcher in a variable of static storage that
// registers from its constructor, before main: the channel map must already
// be constructed then, whatever the order in which the objects are linked.
// No test framework: its own static objects would run first and blur that.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "sockdispatch/dispatcher.h"

void srv_dbgprintf(const char*, ...) {}
void srv_internal_dbgprintf(const char*, ...) {}

namespace {

int peer = -1;

struct early_reader : dispatcher {
    int bytes = 0;
    early_reader() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return;
        peer = sv[1];
        set_fileno(sv[0], true);
    }
    bool readable() override { return true; }
    void handle_read() override {
        char buffer[8];
        const int n = recv(buffer, sizeof buffer, 0);
        if (n > 0) bytes += n;
        if (closed) close();  // end of stream leaves the descriptor open
    }
};

early_reader registered_before_main;

int fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    if (peer < 0) return fail("socketpair");
    if (dispatcher::channels.size() != 1) return fail("the registration made before main is not in the map");
    if (dispatcher::channels.begin()->second != &registered_before_main) return fail("wrong entry");
    if (::write(peer, "abc", 3) != 3) return fail("write");
    ::close(peer);
    for (int pass = 0; pass < 10 && !dispatcher::channels.empty(); ++pass) {
        timeval limit{2, 0};
        dispatcher::loop1(&limit);
    }
    if (!dispatcher::channels.empty()) return fail("the loop did not end");
    if (registered_before_main.bytes != 3) return fail("the bytes did not arrive");
    return 0;
}
