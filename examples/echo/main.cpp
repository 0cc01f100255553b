// sockdispatch-echo: sends every byte back to the client that sent it.
//
//   sockdispatch-echo [--port N] [--bind ADDR]
//
// Prints "listening on ADDR:PORT" once ready (port 0 picks a free one) and
// runs until SIGINT or SIGTERM.

#include <cstdio>
#include <string>

#include "common/host.h"
#include "echo/echo_server.h"

int main(int argc, char** argv) {
    examples::server_options options;
    options.port = 7007;
    if (!examples::parse_server_options(argc, argv, "sockdispatch-echo", options)) return 2;

    examples::install_signal_handlers();
    examples::echo_server server;
    std::string error;
    if (!server.start(options.host, options.port, error)) {
        std::fprintf(stderr, "sockdispatch-echo: %s\n", error.c_str());
        return 1;
    }
    std::printf("sockdispatch-echo: listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);

    examples::run_until_stopped([&] { server.after_pass(); });
    server.stop();
    const examples::echo_stats& stats = server.stats();
    std::fprintf(
        stderr,
        "sockdispatch-echo: %lu connections, %llu bytes echoed, %lu dropped for want of descriptors\n",
        stats.connections, stats.bytes, server.shed());
    return 0;
}
