// sockdispatch-echo: sends every byte back to the client that sent it.
//
//   sockdispatch-echo [--port N] [--bind HOST] [--idle-timeout SECONDS]
//                     [--max-connections N] [--workers N] [--verbose]
//
// Prints "listening on ADDR:PORT" once ready (port 0 picks a free one) and
// runs until SIGINT or SIGTERM.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/options.h"
#include "common/serve.h"
#include "common/tls_options.h"
#include "echo/echo_server.h"
#include "sockdispatch/host.h"

// Runs an echo server on an event loop, with its settings taken from the command line. The
// defaults go in first, because the option table writes over them when the arguments are parsed; a
// parse failure exits with 2, a TLS setup failure with 1. serve() then gets a callback that builds
// a loop and a server, listens, reports the bound endpoint, runs until the loop is stopped and
// prints the counters to stderr.
int main(int argc, char** argv) {
    examples::server_options server_options;
    server_options.port = 7007;
    examples::echo_settings settings;
    settings.idle_timeout = std::chrono::seconds(300);
    std::vector<examples::option> table = examples::server_option_table(server_options);
    table.push_back(examples::seconds_option("idle-timeout", settings.idle_timeout, 1e6,
                                             "close a connection with no traffic either way for this long "
                                             "(default 300; 0: never)"));
    examples::tls_settings tls;
    examples::add_tls_options(table, tls);
    if (!examples::parse_options(argc, argv, "sockdispatch-echo", table)) return 2;
    examples::factory_wrapper wrap;
    std::string tls_error;
    if (!examples::tls_wrapper(tls, {}, wrap, tls_error)) {
        std::fprintf(stderr, "sockdispatch-echo: %s\n", tls_error.c_str());
        return 1;
    }
    // Copied after parsing, since the shared table fills server_options and not settings; done
    // earlier, it would miss --max-connections.
    settings.max_connections = static_cast<std::size_t>(server_options.max_connections);

    return examples::serve(
        "sockdispatch-echo", server_options, [&](int port, bool reuse_port, const auto& ready) {
            // The loop is declared before reload and server, which both take it, so it is
            // destroyed after them.
            sockdispatch::event_loop loop(examples::loop_engine(server_options));
            loop.stop_on_signals();
            examples::reload_on_hangup reload(loop, "sockdispatch-echo");
            examples::echo_server server(loop, settings, reuse_port, wrap);
            std::string error;
            if (!examples::start_listening(server, server_options, port, error)) {
                std::fprintf(stderr, "sockdispatch-echo: %s\n", error.c_str());
                return 1;
            }
            // Comes after a successful start, because the endpoint has to be that of a listening
            // server.
            ready(server.endpoint());
            loop.run();
            server.stop();
            // Both are references, so the counters have to be printed while server still exists.
            const examples::echo_stats& stats = server.stats();
            const sockdispatch::listener_stats& accepted = server.listener_stats();
            std::fprintf(stderr,
                         "sockdispatch-echo: %lu connections, %llu bytes echoed, %lu dropped for want of "
                         "descriptors\n",
                         stats.connections, stats.bytes, accepted.shed);
            std::fprintf(stderr, "sockdispatch-echo: at the cap of %zu, %lu evicted, %lu refused\n",
                         server.max_connections(), accepted.evicted, accepted.refused);
            return 0;
        });
}
