// Runs a server in this process, or in worker processes that share its port.
#ifndef SOCKDISPATCH_EXAMPLES_SERVE_H
#define SOCKDISPATCH_EXAMPLES_SERVE_H

#include <functional>
#include <string>

#include "common/options.h"
#include "sockdispatch/host/connection.h"
#include "sockdispatch/host/event_loop.h"

namespace examples {

// What one process runs: opens its listener on the port (with SO_REUSEPORT
// when several processes share it), calls ready(endpoint) once listening
// (or sets `error` and returns 1), runs until SIGINT or SIGTERM and returns
// its exit status.
using server_body =
    std::function<int(int port, bool reuse_port, const std::function<void(const std::string&)>& ready)>;

// The body runs until the first stop signal, then drains (see
// listener::drain) for up to options.shutdown_timeout; a second signal
// ends the drain at once.
//
// With one worker: the body in this process, as it is. With more: the port
// is reserved first (so port 0 becomes one port for every worker), the
// listening line is printed once, and the workers run under a supervisor
// that restarts them and forwards SIGINT and SIGTERM. The module's lifecycle
// lines are shown only with options.verbose (or SOCKDISPATCH_TRACE).
// With --unix, one process alone (refused with --workers other than 1: the
// workers' listeners cannot share one path, and one process serves a local
// socket well enough).
int serve(const char* program, const server_options& options, const server_body& body);

// The counters, one line for the listener and one for the loop: on SIGUSR1
// and at exit.
void print_counters(const char* program, const std::string& endpoint,
                    const sockdispatch::connection_counters& listener,
                    const sockdispatch::connection_counters& loop);
// Prints them on SIGUSR1 while `loop` runs.
void counters_on_usr1(sockdispatch::event_loop& loop, const char* program, const std::string& endpoint,
                      const sockdispatch::connection_counters& listener);

// Opens `server`'s listener on the Unix socket of --unix, else on the host and port.
template <class Server>
bool start_listening(Server& server, const server_options& options, int port, std::string& error) {
    if (options.unix_path != nullptr) return server.start_unix(options.unix_path, error);
    return server.start(options.host, port, error);
}

}  // namespace examples

#endif
