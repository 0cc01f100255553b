// sockdispatch-echo: sends every byte back to the client that sent it.
//
//   sockdispatch-echo [--port N] [--bind ADDR]
//
// Prints "listening on ADDR:PORT" once ready (port 0 picks a free one) and
// runs until SIGINT or SIGTERM.
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/host.h"
#include "echo/echo_server.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: sockdispatch-echo [--port N] [--bind ADDR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 7007;
    const char* host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            if (!examples::parse_long(argv[++i], 0, 65535, port)) return usage();
        } else if (std::strcmp(argv[i], "--bind") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else {
            return usage();
        }
    }

    examples::install_signal_handlers();
    examples::echo_server server;
    std::string error;
    if (!server.start(host, static_cast<int>(port), error)) {
        std::fprintf(stderr, "sockdispatch-echo: %s\n", error.c_str());
        return 1;
    }
    std::printf("sockdispatch-echo: listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);

    while (!examples::stop_requested()) {
        timeval timeout{0, 200 * 1000};  // select writes into it: a fresh one for every pass
        dispatcher::loop1(&timeout);
        server.after_pass();
    }
    server.stop();
    const examples::echo_stats& stats = server.stats();
    std::fprintf(
        stderr,
        "sockdispatch-echo: %lu connections, %llu bytes echoed, %lu dropped for want of descriptors\n",
        stats.connections, stats.bytes, server.shed());
    return 0;
}
