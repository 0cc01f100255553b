/*
 * Runs a pool of worker processes under a parent that restarts those that fail, drains them on a
 * stop signal and can replace the whole set on SIGHUP. run_workers checks the options, takes over
 * the signals and enters the supervisor's loop, where one poll waits for the signalfd, the
 * readiness pipes and the nearest deadline. The first workers are forked and run the body;
 * reloaded ones exec a program and report back through worker_ready. A reloaded worker starts in
 * next_, moves to slots_ once its whole generation is ready, and goes to retiring_ when replaced.
 * Signals are taken before the first fork and given back in each child.
 */
#include "sockdispatch/host/workers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sockdispatch/host/activation.h"
#include "sockdispatch/host/log.h"

extern char** environ;

namespace sockdispatch {

// next_ms_ holds the delay the next call will hand out, so the first failure waits initial_ms.
restart_backoff::restart_backoff(int initial_ms, int max_ms, int stable_after_ms)
    : initial_ms_(initial_ms), max_ms_(max_ms), stable_after_ms_(stable_after_ms), next_ms_(initial_ms) {}

// Returns the wait before the next start and doubles the one after it. With 100 ms initial and
// 1000 ms maximum, quick failures wait 100, 200, 400, 800, 1000 and then 1000 each time. A run of
// at least stable_after_ms_ starts the series again; with stable_after_ms_ at 0 that holds for
// every call, so the delay never grows.
int restart_backoff::delay_after(long long uptime_ms) {
    if (uptime_ms >= stable_after_ms_) next_ms_ = initial_ms_;
    const int delay = std::min(next_ms_, max_ms_);
    // Comparing with half the maximum before doubling keeps the product within max_ms_, so it
    // cannot overflow an int.
    next_ms_ = next_ms_ > max_ms_ / 2 ? max_ms_ : next_ms_ * 2;
    return delay;
}

// Counts the CPUs this process may run on, which can be fewer than the machine has when an
// affinity mask is set. The result is at least 1, so a pool sized from it is never empty.
int available_cpus() {
    // The mask outgrows cpu_set_t on machines with more than CPU_SETSIZE CPUs.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        // CPU_FREE comes before the test and may change errno, so the value is kept here.
        const int error = errno;
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return count > 0 ? count : 1;
        // EINVAL is how the kernel says the mask is too small, and only then does a doubled size
        // help. Other errors go straight to the sysconf fallback.
        if (error != EINVAL) break;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 && online < INT_MAX ? static_cast<int>(online) : 1;
}

namespace {

using steady = std::chrono::steady_clock;

// Output still buffered at fork would be written once by each process.
// A failure stays flagged on the stream for its owner.
void flush_stdio() { std::fflush(nullptr); }

// Knows only the signals the supervisor watches besides SIGCHLD; anything that is not SIGINT or
// SIGHUP is reported as SIGTERM.
const char* signal_name(int signo) {
    return signo == SIGINT ? "SIGINT" : signo == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// What a started-again worker finds in its environment.
constexpr const char* worker_variable = "SOCKDISPATCH_WORKER";
// Holds the number of the descriptor on which the worker writes its readiness byte. Both variables
// must be present and well formed, or this_worker ignores the pair.
constexpr const char* ready_variable = "SOCKDISPATCH_READY_FD";

// A count of 0 is accepted and means one worker per available CPU. The restart delay must be at
// least 1 because doubling 0 would stay at 0 and a failing worker would be restarted without
// pause.
bool valid(const worker_options& options) {
    return options.count >= 0 && options.restart_delay_ms >= 1 &&
           options.restart_delay_max_ms >= options.restart_delay_ms && options.stable_after_ms >= 0 &&
           options.shutdown_grace_ms >= 0 && options.ready_timeout_ms >= 1;
}

// What the parent changes in the caller's signal state, undone in every
// worker and on return.
struct signal_state {
    // The signals that are blocked and read through fd; the caller's mask and SIGCHLD action below
    // are what gets restored.
    sigset_t watched;
    sigset_t caller_mask;
    struct sigaction caller_child_action;
    int fd = -1;
};

bool restore_child_action(const signal_state& state) {
    if (sigaction(SIGCHLD, &state.caller_child_action, nullptr) == 0) return true;
    const int error = errno;
    log_message("sockdispatch: sigaction(SIGCHLD) failed: %s", std::strerror(error));
    return false;
}

bool restore_mask(const signal_state& state) {
    // pthread_sigmask returns the error number itself and does not report through errno, unlike
    // the sigaction call above.
    const int restored = pthread_sigmask(SIG_SETMASK, &state.caller_mask, nullptr);
    if (restored == 0) return true;
    log_message("sockdispatch: pthread_sigmask failed: %s", std::strerror(restored));
    return false;
}

bool close_signal_fd(const signal_state& state) {
    if (::close(state.fd) == 0) return true;
    const int error = errno;
    log_message("sockdispatch: close(signalfd) failed: %s", std::strerror(error));
    return false;
}

// A SIGHUP is watched only by a supervisor that reloads, whatever its
// disposition: the TLS set-up ignores it until a reload takes it.
bool take_signals(signal_state& state, bool reload) {
    sigemptyset(&state.watched);
    sigaddset(&state.watched, SIGCHLD);
    if (reload) sigaddset(&state.watched, SIGHUP);
    for (const int signo : {SIGINT, SIGTERM}) {
        struct sigaction current;
        if (sigaction(signo, nullptr, &current) != 0) {
            const int error = errno;
            log_message("sockdispatch: sigaction(%s) failed: %s", signal_name(signo), std::strerror(error));
            return false;
        }
        // A SIGINT or SIGTERM the caller ignores, as a shell arranges for some background jobs,
        // stays ignored and does not stop the pool.
        if (current.sa_handler != SIG_IGN) sigaddset(&state.watched, signo);
    }
    // An ignored SIGCHLD would have the kernel reap the workers before the
    // parent could learn how they ended.
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    if (sigaction(SIGCHLD, &child_default, &state.caller_child_action) != 0) {
        const int error = errno;
        log_message("sockdispatch: sigaction(SIGCHLD) failed: %s", std::strerror(error));
        return false;
    }
    // The signals have to be blocked for the signalfd to receive them, since an unblocked one
    // would be delivered to its disposition. Blocking before the first fork also means each child
    // starts with them blocked.
    const int blocked = pthread_sigmask(SIG_BLOCK, &state.watched, &state.caller_mask);
    if (blocked != 0) {
        log_message("sockdispatch: pthread_sigmask failed: %s", std::strerror(blocked));
        restore_child_action(state);
        return false;
    }
    state.fd = signalfd(-1, &state.watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (state.fd < 0) {
        const int error = errno;
        log_message("sockdispatch: signalfd failed: %s", std::strerror(error));
        restore_mask(state);
        restore_child_action(state);
        return false;
    }
    return true;
}

// Signals not read yet stay pending and reach the caller's dispositions once
// the mask is back.
bool give_back_signals(const signal_state& state) {
    const bool closed = close_signal_fd(state);
    const bool child_action = restore_child_action(state);
    return restore_mask(state) && closed && child_action;
}

// The worker's side of the fork; a body that throws ends it by terminate.
[[noreturn]] void run_worker(int index, pid_t parent, const signal_state& signals,
                             const std::function<int(int)>& body) noexcept {
    // SIGTERM when the parent dies; a parent that died before this call has
    // already handed the worker to another process.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        const int error = errno;
        log_message("sockdispatch: worker %d: prctl(PR_SET_PDEATHSIG) failed: %s", index,
                    std::strerror(error));
        _exit(127);
    }
    // Closes the gap before prctl took effect: if the parent died in it, no death signal will
    // come, but getppid no longer returns the pid recorded before the fork.
    if (getppid() != parent) _exit(1);
    // A stop signal sent before the mask is back is still pending and
    // arrives then.
    if (!close_signal_fd(signals) || !restore_child_action(signals) || !restore_mask(signals)) _exit(127);
    const int status = body(index);
    // _exit skips the atexit handlers and static destructors copied from the parent, and with them
    // the usual flush of stdio, so that flush is done by hand.
    flush_stdio();
    // Only the low eight bits reach the parent. A body that returns 256 thus counts as status 0
    // and is not restarted, while -1 arrives as 255.
    _exit(status & 0xff);
}

// "exited with status 3", "killed by signal 9".
void describe_end(int status, char* text, std::size_t size) {
    if (WIFEXITED(status))
        std::snprintf(text, size, "exited with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::snprintf(text, size, "killed by signal %d", WTERMSIG(status));
    else
        std::snprintf(text, size, "ended with wait status %#x", static_cast<unsigned>(status));
}

// How a worker ends when it is told to stop, or when a Ctrl-C reaches the
// whole process group.
bool ended_by_stop(int status) {
    // Status 0 is a worker that drained and returned; the signals below are one that had no
    // handler for them. Anything else while stopping or draining is worth a log line.
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT);
}

long long milliseconds_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// One position in the pool, kept across restarts of its process. A pid above 0 means a child not
// yet reaped; otherwise the slot is waiting for restart_at if restart_pending is set, or is
// finished.
struct worker_slot {
    int index;
    restart_backoff backoff;
    pid_t pid = -1;
    steady::time_point started{};
    bool restart_pending = false;
    steady::time_point restart_at{};
    bool killed = false;         // got SIGKILL for staying past the grace period
    bool started_again = false;  // from the program on disk, not forked with the body
    int ready_fd = -1;           // a new generation's worker: EOF before a byte is a failure
    bool ready = false;
};

// A worker of a generation replaced, draining until it exits.
struct retiring_worker {
    // The index is kept for log lines only, since the new generation has a worker with the same
    // one; the pid tells them apart.
    int index;
    pid_t pid;
    steady::time_point deadline;
    bool killed = false;
    // Of a generation that failed, whose failure was said once already.
    bool unwanted = false;
};

// The file this process runs, by the path it had: /proc/self/exe itself
// would go on naming the old file once an upgrade renamed a new one there.
std::string own_program() {
    // readlink adds no terminating zero, so the string is built from the returned length. The
    // supervisor calls this once at construction, because after the file is replaced the kernel's
    // link text no longer gives the plain path.
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "/proc/self/exe";
    return std::string(path, static_cast<std::size_t>(n));
}

bool has_name(const char* entry, const char* name) {
    const std::size_t length = std::strlen(name);
    // The '=' test stops a longer name from matching: LISTEN_FDS_OLD=1 shares its first ten
    // characters with LISTEN_FDS but has '_' next. Reading entry[length] stays within the string
    // because all the characters before it matched.
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The environment of a started-again worker: the supervisor's, less what
// belongs to it alone (the manager's notify socket, the handed sockets).
std::vector<std::string> worker_environment() {
    std::vector<std::string> out;
    // The two variables of this file are dropped too, so that the pair start_again appends is the
    // only one in the child's environment.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        bool ours = false;
        for (const char* name :
             {"NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", worker_variable, ready_variable})
            ours = ours || has_name(*entry, name);
        if (!ours) out.emplace_back(*entry);
    }
    return out;
}

void notify_reloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // systemd expects a reload message to carry the monotonic time in microseconds; 12 s and
    // 345678901 ns become 12345678. The cast comes before the multiplication so that a 32-bit
    // time_t cannot overflow.
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    notify_service("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

// Owns the worker processes and the read ends of their pipes, all on one thread. Functions that
// empty next_ end the life of its slots, so their callers must stop using any reference or
// iterator into it.
class supervisor {
public:
    // Keeps references to the options, the body and the signal state, which must outlive the
    // object. The pid is recorded here, before any fork, for the children to compare with getppid.
    supervisor(const worker_options& options, int count, const std::function<int(int)>& body,
               const signal_state& signals)
        : options_(options), body_(body), signals_(signals), parent_(getpid()) {
        for (int index = 0; index < count; ++index) slots_.push_back(make_slot(index));
        if (!options.reload_arguments.empty())
            program_ = options.reload_program.empty() ? own_program() : options.reload_program;
    }

    ~supervisor() {
        close_ready(slots_);
        close_ready(next_);
    }
    supervisor(const supervisor&) = delete;
    supervisor& operator=(const supervisor&) = delete;

    // Returns 0 when every worker has finished or drained, and 1 when SIGKILL was used to end a
    // stop or the loop had to be abandoned.
    int run() {
        for (auto& slot : slots_) start(slot);
        // Sent once the forks have been attempted; the first generation has no readiness pipe, so
        // this does not wait for the workers themselves.
        notify_service("READY=1");
        std::vector<pollfd> polled;
        for (;;) {
            // A pending restart keeps the loop alive even with no process running, except while
            // stopping, when it will not be carried out. Workers that are starting or draining
            // must be gone as well.
            if (running() == 0 && next_.empty() && retiring_.empty() && (stopping_ || !restart_pending()))
                return forced_ ? 1 : 0;
            // Rebuilt on each pass because the set of readiness pipes changes; the signalfd keeps
            // position 0.
            polled.assign(1, pollfd{signals_.fd, POLLIN, 0});
            for (const auto& slot : next_)
                if (slot.ready_fd >= 0) polled.push_back(pollfd{slot.ready_fd, POLLIN, 0});
            const int ready = poll(polled.data(), static_cast<nfds_t>(polled.size()), poll_timeout());
            if (ready < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                return abandon("poll", error);
            }
            if (ready > 0 && polled[0].revents != 0) {
                const int error = read_signals();
                if (error != 0) return abandon("read(signalfd)", error);
            }
            // Signal handling may just have started, failed or dropped a reload, so the entries in
            // polled may no longer match next_. read_ready therefore tries each pipe itself, which
            // works because they do not block.
            if (ready > 0) read_ready();
            // The time is taken after the signals were handled. With a grace period of 0, the
            // deadline begin_stop has just set is already reached, and SIGKILL follows in the same
            // pass.
            const auto now = steady::now();
            if (!next_.empty() && now >= reload_deadline_) {
                char why[96];
                std::snprintf(why, sizeof why, "not every new worker was ready within %d ms",
                              options_.ready_timeout_ms);
                fail_reload(why);
            }
            retire_overdue(now);
            if (!stopping_)
                start_due();
            else if (!forced_ && now >= stop_deadline_)
                kill_stragglers();
        }
    }

private:
    worker_slot make_slot(int index) const {
        return worker_slot{index, restart_backoff(options_.restart_delay_ms, options_.restart_delay_max_ms,
                                                  options_.stable_after_ms)};
    }

    void start(worker_slot& slot) {
        slot.restart_pending = false;
        // Stays set for the life of the slot, so after a reload a crashed worker comes back from
        // the program on disk and not as a fork of this older process.
        if (slot.started_again) {
            start_again(slot);
            return;
        }
        flush_stdio();
        const pid_t pid = fork();
        if (pid < 0) {
            const int error = errno;
            // A failed fork counts as an uptime of 0, so repeated failures back off like a worker
            // that dies at once.
            const int delay = slot.backoff.delay_after(0);
            log_message("sockdispatch: worker %d: fork failed: %s; retrying in %d ms", slot.index,
                        std::strerror(error), delay);
            schedule_restart(slot, delay);
            return;
        }
        // run_worker never returns, so everything below this line belongs to the parent.
        if (pid == 0) run_worker(slot.index, parent_, signals_, body_);
        slot.pid = pid;
        slot.started = steady::now();
        slot.killed = false;
    }

    // The program on disk, with the same arguments and its listeners at 3...
    // Everything the child needs is made before the fork.
    bool start_again(worker_slot& slot) {
        const std::vector<int> fds = options_.listeners ? options_.listeners(slot.index) : std::vector<int>{};
        // The child gets the write end and the parent keeps the read end without blocking on it.
        // Close-on-exec keeps stray copies out of exec'd workers, where an open write end would
        // hide the end of file that reveals a dead worker.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int error = errno;
            log_message("sockdispatch: worker %d: pipe failed: %s", slot.index, std::strerror(error));
            return retry_later(slot);
        }
        const int count = static_cast<int>(fds.size());
        std::vector<std::string> env = worker_environment();
        env.push_back(std::string(worker_variable) + "=" + std::to_string(slot.index));
        // The pipe follows the listeners: if first_handed_descriptor is 3 and there are two
        // listeners, they sit at 3 and 4 and the pipe at 5. exec_worker must place them in this
        // same order.
        env.push_back(std::string(ready_variable) + "=" + std::to_string(first_handed_descriptor + count));
        char* pid_text = nullptr;
        if (count > 0) {
            env.push_back("LISTEN_FDS=" + std::to_string(count));
            env.emplace_back("LISTEN_PID=");
            // LISTEN_PID must name the process that receives the sockets, and that pid exists only
            // after the fork. The space reserved here is filled in place by exec_worker.
            env.back().resize(env.back().size() + 24, '\0');  // the child's pid, written after the fork
            pid_text = &env.back()[std::strlen("LISTEN_PID=")];
        }
        // These arrays point into the strings of env and args, so neither vector may change from
        // here until the fork.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = options_.reload_arguments;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        flush_stdio();
        const pid_t pid = fork();
        if (pid < 0) {
            const int error = errno;
            ::close(ready[0]);
            ::close(ready[1]);
            log_message("sockdispatch: worker %d: fork failed: %s", slot.index, std::strerror(error));
            return retry_later(slot);
        }
        if (pid == 0) exec_worker(slot.index, fds, ready[1], pid_text, argv.data(), envp.data());
        ::close(ready[1]);
        slot.pid = pid;
        slot.started = steady::now();
        slot.killed = false;
        slot.ready = false;
        // Only a restart in a generation already taken over can find an old pipe here. The new
        // read end is kept open although no one reads it, as a worker writing to a pipe without a
        // reader would get SIGPIPE.
        if (slot.ready_fd >= 0) ::close(slot.ready_fd);
        slot.ready_fd = ready[0];
        return true;
    }

    [[noreturn]] void exec_worker(int index, const std::vector<int>& fds, int ready, char* pid_text,
                                  char* const* argv, char* const* envp) {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) _exit(127);
        if (getppid() != parent_) _exit(1);
        // Blocked signals and ignored dispositions survive exec, so without this the new program
        // would begin with its stop signals blocked.
        if (!close_signal_fd(signals_) || !restore_child_action(signals_) || !restore_mask(signals_))
            _exit(127);
        if (pid_text != nullptr) std::snprintf(pid_text, 24, "%d", static_cast<int>(getpid()));
        // Above every target first, so that no move overwrites a source.
        const int count = static_cast<int>(fds.size());
        const int above = first_handed_descriptor + count + 1;
        std::vector<int> moved;
        // Take listeners 4 and 3 bound for targets 3 and 4: a direct dup2 of 4 onto 3 would
        // destroy the second listener. Copies are made at 6 or higher first, and then put in
        // place. A failed copy is -1 and is caught in the loop below.
        for (const int fd : fds) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, above));
        moved.push_back(::fcntl(ready, F_DUPFD_CLOEXEC, above));
        for (std::size_t i = 0; i < moved.size(); ++i) {
            const int target = first_handed_descriptor + static_cast<int>(i);
            // dup2 leaves close-on-exec off on the target, so the targets reach the new program
            // while the copies above them close.
            if (moved[i] < 0 || ::dup2(moved[i], target) != target) _exit(127);
        }
        ::execve(program_.c_str(), argv, envp);
        const int error = errno;
        log_message("sockdispatch: worker %d: exec %s failed: %s", index, program_.c_str(),
                    std::strerror(error));
        _exit(127);
    }

    // A restarted worker of a reloaded generation says it is ready to no one.
    static void close_ready(std::vector<worker_slot>& slots) {
        for (auto& slot : slots) {
            if (slot.ready_fd >= 0) ::close(slot.ready_fd);
            slot.ready_fd = -1;
        }
    }

    // A failure during a reload ends the whole reload, with no second try; a failure in the
    // serving generation only delays that slot. The result is false in both cases, so start_again
    // can return it directly.
    bool retry_later(worker_slot& slot) {
        if (reloading(slot)) {
            fail_reload("a new worker could not be started");
            return false;
        }
        schedule_restart(slot, slot.backoff.delay_after(0));
        return false;
    }

    bool reloading(const worker_slot& slot) const {
        // Compares addresses because an index occurs in both generations.
        return std::any_of(next_.begin(), next_.end(), [&slot](const worker_slot& w) { return &w == &slot; });
    }

    void schedule_restart(worker_slot& slot, int delay_ms) {
        slot.restart_pending = true;
        slot.restart_at = steady::now() + std::chrono::milliseconds(delay_ms);
    }

    void start_due() {
        const auto now = steady::now();
        for (auto& slot : slots_)
            if (slot.restart_pending && now >= slot.restart_at) start(slot);
    }

    // 0, or the errno of a failed read. SIGCHLD says only that some child
    // changed; the reap that follows asks each worker.
    int read_signals() {
        // Pending SIGCHLDs merge into one, so they are not counted. Reaping waits until the queue
        // is empty so that a stop read in the same batch is already in force, and workers that
        // died of the same Ctrl-C are not scheduled for restart.
        bool child_changed = false;
        for (;;) {
            signalfd_siginfo info;
            const ssize_t got = ::read(signals_.fd, &info, sizeof info);
            if (got < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN) break;
                return error;
            }
            if (got != static_cast<ssize_t>(sizeof info)) return EIO;
            const int signo = static_cast<int>(info.ssi_signo);
            if (signo == SIGCHLD)
                child_changed = true;
            else if (signo == SIGHUP)
                begin_reload();
            else if (!stopping_)
                begin_stop(signo);
            else if (!forced_)
                stop_at_once(signo);
        }
        if (child_changed) reap();
        return 0;
    }

    // A byte: that worker is ready. The end of the pipe first: it ended, or
    // closed what it was given, before it was ready.
    void read_ready() {
        for (auto& slot : next_) {
            if (slot.ready_fd < 0) continue;
            char byte = 0;
            const ssize_t got = ::read(slot.ready_fd, &byte, 1);
            if (got < 0) {
                const int error = errno;
                // Nothing has been written yet, and the write end is still open. Any other read
                // error is treated like the end of the pipe.
                if (error == EAGAIN || error == EINTR) continue;
            }
            ::close(slot.ready_fd);
            slot.ready_fd = -1;
            if (got == 1) {
                slot.ready = true;
                continue;
            }
            char why[96];
            std::snprintf(why, sizeof why, "new worker %d (pid %d) ended before it was ready", slot.index,
                          static_cast<int>(slot.pid));
            fail_reload(why);
            // fail_reload has emptied next_, so the loop cannot go on.
            return;
        }
        // all_of is true for an empty range, so without the first test every pass outside a reload
        // would take over an empty generation.
        if (!next_.empty() &&
            std::all_of(next_.begin(), next_.end(), [](const worker_slot& w) { return w.ready; }))
            take_over();
    }

    void begin_reload() {
        if (options_.reload_arguments.empty()) return;
        if (stopping_ || !next_.empty()) {
            log_message("sockdispatch: SIGHUP received while %s; ignored",
                        stopping_ ? "stopping" : "reloading");
            return;
        }
        // The service manager now waits for READY=1, which both take_over and fail_reload send.
        notify_reloading();
        log_message("sockdispatch: SIGHUP received; starting %zu new workers from %s", slots_.size(),
                    program_.c_str());
        reload_deadline_ = steady::now() + std::chrono::milliseconds(options_.ready_timeout_ms);
        next_.clear();
        // All slots are made before any is started, because a growing vector would move them while
        // start_again holds a reference. There is one for each old slot, including those whose
        // worker had finished with status 0.
        for (const auto& slot : slots_) {
            next_.push_back(make_slot(slot.index));
            next_.back().started_again = true;
        }
        for (auto& slot : next_) {
            if (!start_again(slot)) return;  // the reload has failed and next_ is gone
        }
    }

    // Every new worker listens: the old ones drain.
    void take_over() {
        const auto deadline = steady::now() + std::chrono::milliseconds(options_.shutdown_grace_ms);
        for (auto& slot : slots_) {
            // A slot without a process has nothing to drain; if it was waiting for a restart, that
            // is dropped along with the old slots.
            if (slot.pid <= 0) continue;
            retiring_.push_back(retiring_worker{slot.index, slot.pid, deadline});
            signal_one(slot.index, slot.pid, SIGTERM);
        }
        close_ready(slots_);
        slots_ = std::move(next_);
        next_.clear();
        std::string pids;
        for (const auto& slot : slots_) pids += (pids.empty() ? "" : " ") + std::to_string(slot.pid);
        log_message("sockdispatch: reloaded: new workers %s serving; %zu old ones draining", pids.c_str(),
                    retiring_.size());
        notify_service("READY=1");
    }

    // The old generation keeps serving; the new one, ready or not, drains.
    void fail_reload(const char* why) {
        log_message("sockdispatch: reload failed: %s; the old workers keep serving", why);
        const auto deadline = steady::now() + std::chrono::milliseconds(options_.shutdown_grace_ms);
        close_ready(next_);
        // Workers already started get the usual SIGTERM and grace period. slots_ is not touched,
        // so the serving generation keeps its processes and its pending restarts.
        for (auto& slot : next_) {
            if (slot.pid <= 0) continue;
            retiring_.push_back(retiring_worker{slot.index, slot.pid, deadline, false, true});
            signal_one(slot.index, slot.pid, SIGTERM);
        }
        next_.clear();
        notify_service("READY=1");
    }

    void retire_overdue(steady::time_point now) {
        for (auto& old : retiring_) {
            // A killed worker stays listed until it is reaped; skipping it here avoids a second
            // SIGKILL and log line on every pass.
            if (old.killed || now < old.deadline) continue;
            log_message(
                "sockdispatch: %s worker %d (pid %d) still running %d ms after SIGTERM; sending SIGKILL",
                old.unwanted ? "failed new" : "old", old.index, static_cast<int>(old.pid),
                options_.shutdown_grace_ms);
            old.killed = true;
            signal_one(old.index, old.pid, SIGKILL);
        }
    }

    // Each worker by its pid: a waitpid(-1) would take the caller's other
    // children too.
    void reap() {
        for (auto& slot : slots_) reap_slot(slot);
        // A new worker that ended fails its generation, ready or not.
        for (auto& slot : next_) {
            if (slot.pid <= 0) continue;
            int status = 0;
            const pid_t got = waitpid(slot.pid, &status, WNOHANG);
            if (got == 0 || (got < 0 && errno == EINTR)) continue;
            // Used when waitpid fails, for instance because the child was reaped elsewhere, and no
            // status is available.
            char how[64] = "is gone";
            if (got == slot.pid) describe_end(status, how, sizeof how);
            char why[128];
            std::snprintf(why, sizeof why, "new worker %d (pid %d) %s", slot.index,
                          static_cast<int>(slot.pid), how);
            // Cleared first, so that fail_reload does not put a pid that is already reaped on the
            // draining list and signal it.
            slot.pid = -1;
            fail_reload(why);
            // next_ is empty now. Others of that generation that have ended too are on retiring_
            // and are picked up by the loop below.
            break;
        }
        for (std::size_t i = 0; i < retiring_.size();) {
            retiring_worker& old = retiring_[i];
            int status = 0;
            const pid_t got = waitpid(old.pid, &status, WNOHANG);
            if (got == 0 || (got < 0 && errno == EINTR)) {
                ++i;
                continue;
            }
            // Only a surprising end is reported: not one this process forced, not one from a
            // failed generation, and not a normal stop.
            if (got == old.pid && !old.killed && !old.unwanted && !ended_by_stop(status)) {
                char how[64];
                describe_end(status, how, sizeof how);
                log_message("sockdispatch: old worker %d (pid %d) %s while draining", old.index,
                            static_cast<int>(old.pid), how);
            }
            retiring_.erase(retiring_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    void reap_slot(worker_slot& slot) {
        // Loops only to repeat an interrupted waitpid; a result of 0, a worker still running,
        // leaves the slot as it is.
        while (slot.pid > 0) {
            int status = 0;
            const pid_t got = waitpid(slot.pid, &status, WNOHANG);
            if (got < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                vanished(slot, error);
            } else if (got == slot.pid) {
                ended(slot, status);
            }
            break;
        }
    }

    void ended(worker_slot& slot, int status) {
        const pid_t pid = slot.pid;
        slot.pid = -1;
        char how[64];
        describe_end(status, how, sizeof how);
        if (stopping_) {
            if (!slot.killed && !ended_by_stop(status))
                log_message("sockdispatch: worker %d (pid %d) %s while stopping", slot.index,
                            static_cast<int>(pid), how);
            return;
        }
        // Status 0 means the worker finished its work, so the slot stays empty until a reload.
        // Once every slot has ended so, the loop in run returns 0.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            log_message("sockdispatch: worker %d (pid %d) %s; not restarted", slot.index,
                        static_cast<int>(pid), how);
            return;
        }
        const int delay = slot.backoff.delay_after(milliseconds_between(slot.started, steady::now()));
        log_message("sockdispatch: worker %d (pid %d) %s; restarting in %d ms", slot.index,
                    static_cast<int>(pid), how, delay);
        schedule_restart(slot, delay);
    }

    // Reaped by someone else in this process: how it ended is lost, so it
    // counts as a death.
    void vanished(worker_slot& slot, int error) {
        const pid_t pid = slot.pid;
        slot.pid = -1;
        if (stopping_) return;
        const int delay = slot.backoff.delay_after(milliseconds_between(slot.started, steady::now()));
        log_message("sockdispatch: worker %d (pid %d) is gone (waitpid: %s); restarting in %d ms", slot.index,
                    static_cast<int>(pid), std::strerror(error), delay);
        schedule_restart(slot, delay);
    }

    void begin_stop(int signo) {
        stopping_ = true;
        notify_service("STOPPING=1");
        // Set before on_stop runs, so the time the callback takes counts against the grace period.
        stop_deadline_ = steady::now() + std::chrono::milliseconds(options_.shutdown_grace_ms);
        const int left = running();
        log_message("sockdispatch: %s received; stopping %d worker%s", signal_name(signo), left,
                    left == 1 ? "" : "s");
        if (options_.on_stop) options_.on_stop();
        signal_workers(SIGTERM);
        // A reload under way is given up: its workers stop with the others.
        close_ready(next_);
        for (const auto& slot : next_) {
            if (slot.pid <= 0) continue;
            // Sharing stop_deadline_ puts both generations under one limit, and the unwanted mark
            // keeps their ends out of the log.
            retiring_.push_back(retiring_worker{slot.index, slot.pid, stop_deadline_, false, true});
            signal_one(slot.index, slot.pid, SIGTERM);
        }
        next_.clear();
    }

    // An operator who asks twice does not wait for the drain.
    void stop_at_once(int signo) {
        log_message("sockdispatch: %s received again; sending SIGKILL to every worker", signal_name(signo));
        kill_all();
    }

    void kill_stragglers() {
        for (auto& slot : slots_) {
            if (slot.pid <= 0) continue;
            log_message("sockdispatch: worker %d (pid %d) still running %d ms after SIGTERM; sending SIGKILL",
                        slot.index, static_cast<int>(slot.pid), options_.shutdown_grace_ms);
        }
        kill_all();
    }

    void kill_all() {
        // Makes run return 1 and keeps later signals and deadlines from starting another round.
        // The killed marks below stop ended from reporting these deaths as unexpected.
        forced_ = true;
        for (auto& slot : slots_) slot.killed = slot.killed || slot.pid > 0;
        signal_workers(SIGKILL);
        for (auto& slot : next_)
            if (slot.pid > 0) signal_one(slot.index, slot.pid, SIGKILL);
        for (auto& old : retiring_) {
            old.killed = true;
            signal_one(old.index, old.pid, SIGKILL);
        }
    }

    void signal_workers(int signo) {
        for (const auto& slot : slots_)
            if (slot.pid > 0) signal_one(slot.index, slot.pid, signo);
    }

    // An exited worker that is not yet reaped still accepts signals, so this normally succeeds. A
    // failure is only logged; the next reap settles what became of the worker.
    void signal_one(int index, pid_t pid, int signo) {
        if (kill(pid, signo) != 0) {
            const int error = errno;
            log_message("sockdispatch: kill(worker %d, pid %d) failed: %s", index, static_cast<int>(pid),
                        std::strerror(error));
        }
    }

    // Without its signal descriptor the parent can neither supervise nor keep
    // the grace period; it leaves no worker behind.
    int abandon(const char* call, int error) {
        log_message("sockdispatch: %s failed: %s; killing the workers", call, std::strerror(error));
        std::vector<pid_t> all;
        for (const auto& slot : slots_)
            if (slot.pid > 0) all.push_back(slot.pid);
        for (const auto& slot : next_)
            if (slot.pid > 0) all.push_back(slot.pid);
        for (const auto& old : retiring_) all.push_back(old.pid);
        // Every worker is signalled before the first wait, so they die side by side. SIGKILL
        // cannot be caught, which is why the waits below may block.
        for (const pid_t pid : all) kill(pid, SIGKILL);
        for (const pid_t pid : all) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        for (auto& slot : slots_) slot.pid = -1;
        next_.clear();
        retiring_.clear();
        return 1;
    }

    // Gives poll the time to the nearest deadline in milliseconds, or -1 to wait for a descriptor
    // alone.
    int poll_timeout() const {
        steady::time_point due = steady::time_point::max();
        if (stopping_) {
            if (forced_) return -1;  // SIGKILL is certain; only the reaps are left
            due = stop_deadline_;
        } else {
            for (const auto& slot : slots_)
                if (slot.restart_pending) due = std::min(due, slot.restart_at);
            if (!next_.empty()) due = std::min(due, reload_deadline_);
        }
        for (const auto& old : retiring_)
            if (!old.killed) due = std::min(due, old.deadline);
        if (due == steady::time_point::max()) return -1;
        // Rounded up, because 0.4 ms cut down to 0 would make poll return again and again before
        // the deadline. A deadline already past is raised to 0 below, since a negative value would
        // mean no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - steady::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

    // Covers the serving generation only; run checks next_ and retiring_ separately.
    int running() const {
        return static_cast<int>(std::count_if(slots_.begin(), slots_.end(),
                                              [](const worker_slot& slot) { return slot.pid > 0; }));
    }

    bool restart_pending() const {
        return std::any_of(slots_.begin(), slots_.end(),
                           [](const worker_slot& slot) { return slot.restart_pending; });
    }

    const worker_options& options_;
    const std::function<int(int)>& body_;
    const signal_state& signals_;
    const pid_t parent_;
    // Empty when there are no reload arguments, in which case SIGHUP is not watched and nothing is
    // exec'd.
    std::string program_;
    std::vector<worker_slot> slots_;
    std::vector<worker_slot> next_;  // a reload's generation, until every one is ready
    steady::time_point reload_deadline_{};
    std::vector<retiring_worker> retiring_;
    bool stopping_ = false;
    steady::time_point stop_deadline_{};
    bool forced_ = false;
};

}  // namespace

// Blocks until the pool has ended. The result is 1 for invalid options or when the signals cannot
// be taken or given back, and otherwise what run returned. Forked workers never come back through
// here, as they leave by _exit.
int run_workers(const worker_options& options, const std::function<int(int index)>& body) {
    if (!valid(options)) {
        log_message(
            "sockdispatch: invalid worker options (count %d, restart delay %d..%d ms, stable after %d ms, "
            "shutdown grace %d ms)",
            options.count, options.restart_delay_ms, options.restart_delay_max_ms, options.stable_after_ms,
            options.shutdown_grace_ms);
        return 1;
    }
    const int count = options.count == 0 ? available_cpus() : options.count;
    signal_state signals;
    if (!take_signals(signals, !options.reload_arguments.empty())) return 1;
    supervisor workers(options, count, body, signals);
    const int status = workers.run();
    return give_back_signals(signals) ? status : 1;
}

}  // namespace sockdispatch

namespace sockdispatch {

namespace {

// Both fields stay -1 in a process that was not started by a reload.
struct reload_worker {
    int index = -1;
    int ready_fd = -1;
};

// Read once, and the variables unset, so that nothing this worker starts
// takes them for its own.
reload_worker& this_worker() {
    // A static initialiser runs once even if threads race to it, and the variables are removed
    // whether or not they were valid. The first call changes the environment, which is not
    // synchronised with getenv in other threads.
    static reload_worker worker = [] {
        reload_worker w;
        const char* index = ::getenv(worker_variable);
        const char* ready = ::getenv(ready_variable);
        if (index != nullptr && ready != nullptr) {
            char* end = nullptr;
            const long i = std::strtol(index, &end, 10);
            // Settled before the second strtol reuses end. Values 2 and 5 are accepted if 5 is not
            // below first_handed_descriptor; 2x or an empty text rejects the pair, and both fields
            // stay -1.
            const bool index_ok = *index != '\0' && *end == '\0' && i >= 0 && i < INT_MAX;
            const long fd = std::strtol(ready, &end, 10);
            if (index_ok && *ready != '\0' && *end == '\0' && fd >= first_handed_descriptor && fd < INT_MAX) {
                w.index = static_cast<int>(i);
                w.ready_fd = static_cast<int>(fd);
                // Closed by exec in anything this worker starts.
                ::fcntl(w.ready_fd, F_SETFD, FD_CLOEXEC);
            }
        }
        ::unsetenv(worker_variable);
        ::unsetenv(ready_variable);
        return w;
    }();
    return worker;
}

}  // namespace

// Gives -1 in a worker that was forked with the body, and in any process without the two
// variables.
int reloaded_worker_index() { return this_worker().index; }

// Completes this worker's part of a reload: the byte is what read_ready waits for. Exiting without
// this call ends the pipe and fails the reload, and staying silent fails it at ready_timeout_ms. A
// second call, or one in a process without the pipe, does nothing.
void worker_ready() {
    reload_worker& w = this_worker();
    if (w.ready_fd < 0) return;
    const char byte = 1;
    while (::write(w.ready_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(w.ready_fd);
    w.ready_fd = -1;
}

}  // namespace sockdispatch
