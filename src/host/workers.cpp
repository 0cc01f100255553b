#include "sockdispatch/host/workers.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sockdispatch/host/log.h"

namespace sockdispatch {

restart_backoff::restart_backoff(int initial_ms, int max_ms, int stable_after_ms)
    : initial_ms_(initial_ms), max_ms_(max_ms), stable_after_ms_(stable_after_ms), next_ms_(initial_ms) {}

int restart_backoff::delay_after(long long uptime_ms) {
    if (uptime_ms >= stable_after_ms_) next_ms_ = initial_ms_;
    const int delay = std::min(next_ms_, max_ms_);
    next_ms_ = next_ms_ > max_ms_ / 2 ? max_ms_ : next_ms_ * 2;
    return delay;
}

int available_cpus() {
    // The mask outgrows cpu_set_t on machines with more than CPU_SETSIZE CPUs.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return count > 0 ? count : 1;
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

const char* signal_name(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

bool valid(const worker_options& options) {
    return options.count >= 0 && options.restart_delay_ms >= 1 &&
           options.restart_delay_max_ms >= options.restart_delay_ms && options.stable_after_ms >= 0 &&
           options.shutdown_grace_ms >= 0;
}

// What the parent changes in the caller's signal state, undone in every
// worker and on return.
struct signal_state {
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

bool take_signals(signal_state& state) {
    sigemptyset(&state.watched);
    sigaddset(&state.watched, SIGCHLD);
    for (const int signo : {SIGINT, SIGTERM}) {
        struct sigaction current;
        if (sigaction(signo, nullptr, &current) != 0) {
            const int error = errno;
            log_message("sockdispatch: sigaction(%s) failed: %s", signal_name(signo), std::strerror(error));
            return false;
        }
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
    if (getppid() != parent) _exit(1);
    // A stop signal sent before the mask is back is still pending and
    // arrives then.
    if (!close_signal_fd(signals) || !restore_child_action(signals) || !restore_mask(signals)) _exit(127);
    const int status = body(index);
    flush_stdio();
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
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT);
}

long long milliseconds_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

struct worker_slot {
    int index;
    restart_backoff backoff;
    pid_t pid = -1;
    steady::time_point started{};
    bool restart_pending = false;
    steady::time_point restart_at{};
    bool killed = false;  // got SIGKILL for staying past the grace period
};

class supervisor {
public:
    supervisor(const worker_options& options, int count, const std::function<int(int)>& body,
               const signal_state& signals)
        : options_(options), body_(body), signals_(signals), parent_(getpid()) {
        for (int index = 0; index < count; ++index)
            slots_.push_back(
                worker_slot{index, restart_backoff(options.restart_delay_ms, options.restart_delay_max_ms,
                                                   options.stable_after_ms)});
    }

    int run() {
        for (auto& slot : slots_) start(slot);
        for (;;) {
            if (running() == 0 && (stopping_ || !restart_pending())) return forced_ ? 1 : 0;
            pollfd signal_poll{signals_.fd, POLLIN, 0};
            const int ready = poll(&signal_poll, 1, poll_timeout());
            if (ready < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                return abandon("poll", error);
            }
            if (ready > 0) {
                const int error = read_signals();
                if (error != 0) return abandon("read(signalfd)", error);
            }
            if (!stopping_)
                start_due();
            else if (!forced_ && steady::now() >= stop_deadline_)
                kill_stragglers();
        }
    }

private:
    void start(worker_slot& slot) {
        slot.restart_pending = false;
        flush_stdio();
        const pid_t pid = fork();
        if (pid < 0) {
            const int error = errno;
            const int delay = slot.backoff.delay_after(0);
            log_message("sockdispatch: worker %d: fork failed: %s; retrying in %d ms", slot.index,
                        std::strerror(error), delay);
            schedule_restart(slot, delay);
            return;
        }
        if (pid == 0) run_worker(slot.index, parent_, signals_, body_);
        slot.pid = pid;
        slot.started = steady::now();
        slot.killed = false;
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
            if (info.ssi_signo == SIGCHLD)
                child_changed = true;
            else if (!stopping_)
                begin_stop(static_cast<int>(info.ssi_signo));
        }
        if (child_changed) reap();
        return 0;
    }

    // Each worker by its pid: a waitpid(-1) would take the caller's other
    // children too.
    void reap() {
        for (auto& slot : slots_) {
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
        stop_deadline_ = steady::now() + std::chrono::milliseconds(options_.shutdown_grace_ms);
        const int left = running();
        log_message("sockdispatch: %s received; stopping %d worker%s", signal_name(signo), left,
                    left == 1 ? "" : "s");
        signal_workers(SIGTERM);
    }

    void kill_stragglers() {
        forced_ = true;
        for (auto& slot : slots_) {
            if (slot.pid <= 0) continue;
            log_message("sockdispatch: worker %d (pid %d) still running %d ms after SIGTERM; sending SIGKILL",
                        slot.index, static_cast<int>(slot.pid), options_.shutdown_grace_ms);
            slot.killed = true;
        }
        signal_workers(SIGKILL);
    }

    void signal_workers(int signo) {
        for (const auto& slot : slots_) {
            if (slot.pid <= 0) continue;
            if (kill(slot.pid, signo) != 0) {
                const int error = errno;
                log_message("sockdispatch: kill(worker %d, pid %d) failed: %s", slot.index,
                            static_cast<int>(slot.pid), std::strerror(error));
            }
        }
    }

    // Without its signal descriptor the parent can neither supervise nor keep
    // the grace period; it leaves no worker behind.
    int abandon(const char* call, int error) {
        log_message("sockdispatch: %s failed: %s; killing the workers", call, std::strerror(error));
        signal_workers(SIGKILL);
        for (auto& slot : slots_) {
            while (slot.pid > 0) {
                int status = 0;
                if (waitpid(slot.pid, &status, 0) < 0 && errno == EINTR) continue;
                slot.pid = -1;
            }
        }
        return 1;
    }

    int poll_timeout() const {
        steady::time_point due = steady::time_point::max();
        if (stopping_) {
            if (forced_) return -1;  // SIGKILL is certain; only the reaps are left
            due = stop_deadline_;
        } else {
            for (const auto& slot : slots_)
                if (slot.restart_pending) due = std::min(due, slot.restart_at);
            if (due == steady::time_point::max()) return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - steady::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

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
    std::vector<worker_slot> slots_;
    bool stopping_ = false;
    steady::time_point stop_deadline_{};
    bool forced_ = false;
};

}  // namespace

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
    if (!take_signals(signals)) return 1;
    supervisor workers(options, count, body, signals);
    const int status = workers.run();
    return give_back_signals(signals) ? status : 1;
}

}  // namespace sockdispatch
