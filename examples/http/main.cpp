// sockdispatch-http: a minimal HTTP/1.1 server that answers every request
// with "Hello, World!", for load tools such as wrk.
//
//   sockdispatch-http [--port N] [--bind HOST] [--header-timeout SECONDS]
//                     [--idle-timeout SECONDS] [--send-timeout SECONDS]
//                     [--max-connections N] [--workers N] [--verbose]
//
// Keep-alive and pipelining: the requests a read brings are parsed from a
// buffer, several at a time, and answered in order. "Connection: close" (or
// HTTP/1.0 without keep-alive) closes the connection after its answer.
// Prints "listening on ADDR:PORT" once ready and runs until SIGINT or SIGTERM.
#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/serve.h"
#include "common/tls_options.h"
#include "http/http_server.h"
#include "sockdispatch/host.h"

int main(int argc, char** argv) {
    examples::server_options server_options;
    server_options.port = 8080;
    examples::http_settings settings;
    std::vector<examples::option> table = examples::server_option_table(server_options);
    table.push_back(examples::seconds_option(
        "header-timeout", settings.header_timeout, 1e6,
        "a request head must arrive whole, and a body keep arriving, within this time (default 10)"));
    table.push_back(examples::seconds_option("idle-timeout", settings.idle_timeout, 1e6,
                                             "close a keep-alive connection with no request for this long "
                                             "(default 30; 0: never)"));
    table.push_back(
        examples::seconds_option("send-timeout", settings.send_timeout, 1e6,
                                 "close a connection whose answers make no progress for this long "
                                 "(default 10; 0: never)"));
    examples::tls_settings tls;
    examples::add_tls_options(table, tls);
    if (!examples::parse_options(argc, argv, "sockdispatch-http", table)) return 2;
    examples::factory_wrapper wrap;
    std::string tls_error;
    if (!examples::tls_wrapper(tls, {"http/1.1"}, wrap, tls_error)) {
        std::fprintf(stderr, "sockdispatch-http: %s\n", tls_error.c_str());
        return 1;
    }
    settings.max_connections = static_cast<std::size_t>(server_options.max_connections);
    settings.strict_transport_security = !tls.certificates.empty();

    return examples::serve(
        "sockdispatch-http", server_options, [&](int port, bool reuse_port, const auto& ready) {
            sockdispatch::event_loop loop(examples::loop_engine(server_options));
            loop.stop_on_signals();
            examples::reload_on_hangup reload(loop, "sockdispatch-http");
            settings.reuse_port = reuse_port;
            examples::http_server server(loop, settings, wrap);
            std::string error;
            if (!examples::start_listening(server, server_options, port, error)) {
                std::fprintf(stderr, "sockdispatch-http: %s\n", error.c_str());
                return 1;
            }
            ready(server.endpoint());
            loop.run();
            server.stop();
            const examples::http_stats& stats = server.stats();
            const sockdispatch::listener_stats& accepted = server.listener_stats();
            std::fprintf(stderr, "sockdispatch-http: %lu connections, %llu requests\n", stats.connections,
                         stats.requests);
            std::fprintf(stderr,
                         "sockdispatch-http: at the cap of %zu, %lu evicted, %lu refused; %lu timed out\n",
                         server.max_connections(), accepted.evicted, accepted.refused, stats.timed_out);
            return 0;
        });
}
