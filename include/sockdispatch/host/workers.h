// Worker processes, forked in advance: each worker listens on its own
// socket of one SO_REUSEPORT group (its own, or one the parent opened and
// hands over), so the kernel spreads the connections among them, and a
// supervising parent restarts the ones that die, stops them all on SIGINT or
// SIGTERM, and on SIGHUP may replace them with a new generation.
#ifndef SOCKDISPATCH_WORKERS_H
#define SOCKDISPATCH_WORKERS_H

#include <functional>
#include <string>
#include <vector>

namespace sockdispatch {

struct worker_options {
    // How many workers; 0 starts one per CPU this process may run on.
    int count = 1;
    // A worker that died waits this long before its restart; each further
    // quick death of the same worker doubles the wait, up to the cap.
    int restart_delay_ms = 100;
    int restart_delay_max_ms = 5000;
    // A worker that stayed up this long was healthy: the wait after its
    // death starts again from restart_delay_ms.
    int stable_after_ms = 10000;
    // After SIGTERM, how long the workers have to finish before the
    // stragglers get SIGKILL.
    int shutdown_grace_ms = 10000;

    // Reload: with arguments here, SIGHUP starts a new generation of workers
    // from the program on disk (an upgraded binary included), each of them
    // run with these arguments (argv[0] first) and handed the descriptors
    // `listeners(index)` gives by the LISTEN_FDS protocol (activation.h).
    // Once every new worker has called worker_ready, the old ones get
    // SIGTERM and drain within the grace period; the listening sockets stay
    // open throughout, so no connection waiting in them is lost. A new
    // generation that fails (a worker that ends or is not ready within
    // ready_timeout_ms) is stopped, and the old one keeps serving; a line to
    // the log sink says which. Empty: SIGHUP is not the supervisor's.
    std::vector<std::string> reload_arguments;
    std::function<std::vector<int>(int index)> listeners;
    // The program file; empty: the one this process runs, by the path it had
    // at the start (an upgrade renames a new file onto that path).
    std::string reload_program;
    int ready_timeout_ms = 30000;
    // Called in the parent as a stop begins, before the workers are told.
    // A parent that holds the listening sockets closes its copies here: once
    // the last worker has drained and closed its own, a newcomer is refused,
    // where it would otherwise wait in a queue no one accepts from until the
    // parent's exit resets it. `listeners` is not called after it.
    std::function<void()> on_stop;
};

// Runs body(index), index 0 .. count-1, each in its own forked process, and
// supervises them until they are all gone. Returns the parent's exit status:
//  0  after SIGINT or SIGTERM once every worker has exited, or when every
//     worker ended with status 0 on its own (those are not restarted);
//  1  when a stop needed SIGKILL for a straggler (or a second SIGINT or
//     SIGTERM, which sends it to every worker at once), the options are invalid,
//     or a system call the supervisor depends on failed (said in a line to the
//     layer's log sink, log.h).
// A worker that exits non-zero or is killed by a signal is restarted in its
// slot after the back-off, with a line to the log sink.
//
// The body's return value is the worker's exit status (its low 8 bits); the
// worker ends with _exit after flushing stdio, so no destructor of the
// caller's objects runs in it. The body should install its own stop on
// SIGTERM and SIGINT: the parent forwards SIGTERM to every worker on either
// signal, and a worker also gets SIGTERM when the parent dies. A body without
// a handler simply dies of it, which also counts as a clean stop.
//
// Call it before starting any thread: the parent blocks SIGCHLD, SIGINT and
// SIGTERM (and SIGHUP when it reloads) in the calling thread and reads them
// from a signalfd. A stop signal that the caller ignores (a shell's
// background job) stays ignored.
// Each worker starts with the signal mask and dispositions the caller had.
// Sends the service manager READY=1 once the workers are started, RELOADING=1
// and READY=1 again around a reload, STOPPING=1 on a stop (notify_service).
int run_workers(const worker_options& options, const std::function<int(int index)>& body);

// In a worker a reload started: its index; -1 in any other process. Its
// listening sockets come by inherited_listeners (activation.h).
int reloaded_worker_index();
// Such a worker calls it once it listens; nothing in any other process.
void worker_ready();

// How many CPUs this process may run on (its affinity mask), at least 1:
// the worker count for `count = 0`.
int available_cpus();

// The wait before a slot's next start, after each death of its worker.
class restart_backoff {
public:
    restart_backoff(int initial_ms, int max_ms, int stable_after_ms);
    // The delay for a worker that died after running uptime_ms.
    int delay_after(long long uptime_ms);

private:
    int initial_ms_;
    int max_ms_;
    int stable_after_ms_;
    int next_ms_;
};

}  // namespace sockdispatch

#endif
