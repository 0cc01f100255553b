// Runs a server in this process, or in worker processes that share its port.
#ifndef SOCKDISPATCH_EXAMPLES_SERVE_H
#define SOCKDISPATCH_EXAMPLES_SERVE_H

#include <functional>
#include <string>
#include <vector>

#include "common/options.h"
#include "sockdispatch/host/connection.h"
#include "sockdispatch/host/event_loop.h"

namespace examples {

// Where one process listens: on the port (or --unix), or on sockets already
// listening that it adopts (a service manager's, or its supervisor's).
struct listen_on {
    int port = 0;
    std::vector<int> sockets;
    // A worker: SIGHUP is the supervisor's (a new generation), not an
    // in-process reload.
    bool worker = false;
};

// What one process runs: listens where it is told, calls ready(endpoint)
// once listening (or says why and returns 1), runs until SIGINT or SIGTERM
// then drains (see listener::drain) for up to options.shutdown_timeout,
// a second signal ending the drain at once, and returns its exit status.
using server_body =
    std::function<int(const listen_on& where, const std::function<void(const std::string&)>& ready)>;

// With one worker: the body in this process, as it is. With more: the
// supervisor opens a listening socket per worker on one port (SO_REUSEPORT,
// so port 0 becomes one port for every worker), prints the listening line
// once, and runs the workers, which restarts them, forwards SIGINT and
// SIGTERM, and on SIGHUP starts a new generation from the program on disk
// (argv again) that takes the same sockets over. Sockets handed over by a
// service manager (LISTEN_FDS) are used in place of opening the port, shared
// by every worker; READY=1 goes to the manager once serving. The module's
// lifecycle lines are shown only with options.verbose (or SOCKDISPATCH_TRACE).
// With --unix, one process alone (refused with --workers other than 1: the
// workers' listeners cannot share one path, and one process serves a local
// socket well enough).
int serve(const char* program, char** argv, const server_options& options, const server_body& body);

// The counters, one line for the listener and one for the loop: on SIGUSR1
// and at exit.
void print_counters(const char* program, const std::string& endpoint,
                    const sockdispatch::connection_counters& listener,
                    const sockdispatch::connection_counters& loop);
// Prints them on SIGUSR1 while `loop` runs.
void counters_on_usr1(sockdispatch::event_loop& loop, const char* program, const std::string& endpoint,
                      const sockdispatch::connection_counters& listener);

// Opens `server`'s listener where `where` says: its sockets, the Unix
// socket of --unix, else the host and port.
template <class Server>
bool start_listening(Server& server, const server_options& options, const listen_on& where,
                     std::string& error) {
    if (!where.sockets.empty()) return server.adopt(where.sockets, error);
    if (options.unix_path != nullptr) return server.start_unix(options.unix_path, error);
    return server.start(options.host, where.port, error);
}

}  // namespace examples

#endif
