// The supervisor with real processes. Each test forks a supervisor whose
// stderr goes to a pipe; its workers tell the test who they are on a second
// pipe and leave what they saw on a page of memory shared across the forks.
// A worker naps until a stop signal, 30 s at most, so nothing outlives a test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sockdispatch/host.h"

namespace {

using sockdispatch::worker_options;
using steady = std::chrono::steady_clock;

// Bounds the board's per-worker arrays; next_report rejects an index outside it, because tests use
// the index as a subscript.
constexpr int max_workers = 256;

// Lives on a shared page, so a count survives the worker that made it and a restarted worker goes
// on from it. Atomics let several processes write at once. Zero in stopped_by and facts means
// nothing was recorded, which is why the yes-or-no facts are stored as 2 and 1.
struct board {
    std::atomic<int> starts[max_workers];
    std::atomic<int> stopped_by[max_workers];  // the signal a worker's stop handler saw
    std::atomic<int> facts[8];
};

// Each process has its own copy after a fork, so a worker sees only the signals delivered to
// itself. The type is one a signal handler may write.
volatile sig_atomic_t stop_signal = 0;
void note_stop(int signo) { stop_signal = signo; }

// The stop a body should install: a flag, no SA_RESTART, so a blocked call
// returns EINTR.
void install_stop() {
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// A signal that lands between the check and the poll does not interrupt that poll; the short nap
// then delays the answer by 10 ms at most. 3000 naps make up the 30 s limit.
bool wait_for_stop() {
    for (int nap = 0; nap < 3000 && stop_signal == 0; ++nap) poll(nullptr, 0, 10);
    return stop_signal != 0;
}

void nap_ms(int ms) { poll(nullptr, 0, ms); }

// What a worker says about itself: its slot, its pid and the parent it sees, which lets a test
// check that it is a direct child of the supervisor.
struct report_line {
    int index;
    pid_t pid;
    pid_t parent;
};

// The delays in the order they were announced. From "; restarting in 20 ms" and a later ";
// restarting in 40 ms" it returns {20, 40}, as atoi stops at the space after the digits.
std::vector<int> restart_delays(const std::string& text) {
    std::vector<int> delays;
    const std::string marker = "; restarting in ";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        delays.push_back(std::atoi(text.c_str() + at + marker.size()));
    return delays;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Also false for the -1 that wait_exit returns on a timeout, since that value does not decode as a
// normal exit on Linux; a supervisor that hangs therefore fails the same check.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The test process keeps only the read ends of both pipes. start_supervisor forks, the helpers
// below read reports and stderr under a deadline, and wait_exit collects the status. Reaching the
// end of a pipe proves that every process holding its write end is gone, workers included, though
// the test cannot wait for grandchildren.
class supervisor_test : public ::testing::Test {
protected:
    // Listening on a loopback port the system picks; -1 if it cannot.
    static int loopback_listener() {
        // Close-on-exec keeps this descriptor number from passing into a reloaded program by
        // itself; the program gets the socket only where the supervisor puts it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void SetUp() override {
        // Mapped before any fork and shared, so the test, the supervisor and its workers all see
        // the same page; a private mapping would leave each with its own copy.
        void* page = mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        // Value-initialisation starts every counter at zero for each test.
        board_ = new (page) board();
    }

    void TearDown() override {
        // Its workers follow it by the parent-death signal.
        if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
        // Either descriptor is still -1 if the supervisor was never started.
        if (reports_ >= 0) close(reports_);
        if (errors_ >= 0) close(errors_);
        munmap(board_, sizeof(board));
    }

    // Forks a process running `main` as the supervisor, its stderr to a pipe.
    void start_supervisor(const std::function<int()>& main) {
        // The child runs `main` with the write ends open, and the parent keeps the read ends. The
        // fork comes after both pipes exist, so workers forked later inherit them as well.
        int reports[2];
        int errors[2];
        ASSERT_EQ(pipe(reports), 0);
        ASSERT_EQ(pipe(errors), 0);
        // Set before the fork, because report() uses the number in the workers; in the test
        // process the descriptor is closed again further down.
        report_to_ = reports[1];
        // Buffered output would otherwise be copied by the fork and could be printed a second
        // time, into the test's own stdout, when a child flushes.
        std::fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(reports[0]);
            close(errors[0]);
            // The supervisor's messages and whatever its workers print to stderr arrive on one
            // pipe. A status of 120 tells this setup error from the supervisor's own results.
            if (dup2(errors[1], STDERR_FILENO) < 0) _exit(120);
            close(errors[1]);
            // _exit keeps the child from returning into gtest and running the rest of the tests a
            // second time.
            _exit(main());
        }
        // A second copy of the pid: wait_exit resets pid_, while tests still compare a worker's
        // parent with this one.
        supervisor_ = pid_;
        // The read ends reach their end only when no writer is left, so the test must give up its
        // own copies.
        close(reports[1]);
        close(errors[1]);
        reports_ = reports[0];
        errors_ = errors[0];
    }

    // Capturing by reference holds, since the child calls the lambda before start_supervisor could
    // return and works on its own copy of this stack frame.
    void start(const worker_options& options, const std::function<int(int)>& body) {
        start_supervisor([&] { return sockdispatch::run_workers(options, body); });
    }

    // Workers that report, wait for their stop signal and note which came;
    // returns once each has reported.
    void start_stoppable(const worker_options& options) {
        // The handler is installed before the report goes out. Once the test has read every line
        // it may send a stop at any moment, and no worker can still die of the signal's default
        // action.
        start(options, [this](int index) {
            install_stop();
            report(index);
            // 4 means that the 30 s ran out without a signal, which a test can tell from the clean
            // 0.
            if (!wait_for_stop()) return 4;
            board_->stopped_by[index] = stop_signal;
            return 0;
        });
        // A fatal assertion only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        for (int i = 0; i < options.count; ++i) ASSERT_TRUE(next_report().has_value());
    }

    // In a worker: one write under PIPE_BUF, so lines never mix.
    void report(int index) const {
        // Three ints of at most 11 characters, two spaces and a newline make 36, so snprintf never
        // truncates here.
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%d %d %d\n", index, static_cast<int>(getpid()),
                                    static_cast<int>(getppid()));
        if (write(report_to_, line, static_cast<std::size_t>(n)) != n) _exit(121);
    }

    // The next worker's line; nothing at the end of the pipe or after ms.
    std::optional<report_line> next_report(int ms = 30000) {
        // One deadline for the whole line, however many reads it takes. A single read may bring
        // several lines; those after the first stay in pending_ for the next calls.
        const auto deadline = steady::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                report_line line{};
                int pid = 0;
                int parent = 0;
                const bool parsed =
                    std::sscanf(pending_.c_str(), "%d %d %d", &line.index, &pid, &parent) == 3;
                // Removed even when the line did not parse, or the next call would meet the same
                // line again.
                pending_.erase(0, end + 1);
                if (!parsed || line.index < 0 || line.index >= max_workers) return std::nullopt;
                line.pid = pid;
                line.parent = parent;
                return line;
            }
            if (!read_some(reports_, pending_, deadline)) return std::nullopt;
        }
    }

    // True once every process that held the report pipe has exited.
    bool reports_end(int ms = 30000) {
        // Lines not yet taken are moved to pending_ and can still be fetched. Running into the
        // deadline returns false, as the flag is set only by a read that yields nothing.
        const auto deadline = steady::now() + std::chrono::milliseconds(ms);
        while (read_some(reports_, pending_, deadline)) {
        }
        return reports_at_end_;
    }

    // The supervisor's wait status, or -1 if it is still running after ms.
    int wait_exit(int ms = 30000) {
        // Polls with WNOHANG so that a hanging supervisor costs ms and not the whole run. After a
        // timeout pid_ is unchanged and a later call can wait on; after success a further call
        // returns -1 at once.
        const auto deadline = steady::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0 && steady::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            nap_ms(5);
        }
        return -1;
    }

    // Reads stderr until `piece` has shown up in it `times` times, at most ms.
    bool stderr_shows(const std::string& piece, int ms = 30000, int times = 1) {
        // The search covers everything read so far, so a piece that arrived during an earlier call
        // is found without reading, and tests may ask for messages in any order.
        const auto deadline = steady::now() + std::chrono::milliseconds(ms);
        while (count_of(seen_, piece) < times)
            if (!read_some(errors_, seen_, deadline)) return false;
        return true;
    }
    std::string seen_;  // what stderr_shows has read

    // All the supervisor and its workers wrote on stderr (to the end of the pipe).
    std::string stderr_text(int ms = 30000) {
        // Holds only what stderr_shows has not already consumed; a test that used both has to join
        // seen_ and this text to get the full output.
        std::string text;
        const auto deadline = steady::now() + std::chrono::milliseconds(ms);
        while (read_some(errors_, text, deadline)) {
        }
        return text;
    }

    board* board_ = nullptr;
    pid_t supervisor_ = -1;

private:
    // Appends what fd has; false at its end or at the deadline.
    bool read_some(int fd, std::string& into, steady::time_point deadline) {
        // Recomputed on each call from the caller's fixed deadline, so a steady trickle of output
        // cannot stretch a wait beyond its limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            // Callers get the same false for a deadline and for the end of the pipe; this flag is
            // how reports_end tells them apart.
            if (fd == reports_) reports_at_end_ = true;
            return false;
        }
        into.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    // The child still to be reaped. It goes back to -1 once reaped, which stops TearDown from
    // signalling a pid the system may have given to another process.
    pid_t pid_ = -1;
    int report_to_ = -1;
    int reports_ = -1;
    int errors_ = -1;
    // Report bytes read but not yet returned: whole lines, or the start of one.
    std::string pending_;
    bool reports_at_end_ = false;
};

// ---- the back-off and the CPU count, without processes

TEST(restart_backoff, doubles_for_quick_deaths_up_to_the_cap_and_starts_over_after_a_stable_run) {
    struct step {
        long long uptime_ms;
        int delay_ms;
    };
    // With a first delay of 100, a cap of 500 and 1000 ms counted as stable: 100, 200 and 400
    // double, then 800 is cut to 500. An uptime of exactly 1000 already counts as stable and gives
    // 100 again, while 999 does not. The next quick death doubles from there to 200, and two
    // stable runs in a row give 100 each.
    const step steps[] = {{0, 100},    {50, 200}, {999, 400},  {0, 500},    {0, 500},
                          {1000, 100}, {10, 200}, {5000, 100}, {5000, 100}, {0, 200}};
    sockdispatch::restart_backoff backoff(100, 500, 1000);
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(backoff.delay_after(steps[i].uptime_ms), steps[i].delay_ms) << "step " << i;

    // Doubling near the top of int stops at the cap instead of overflowing.
    sockdispatch::restart_backoff wide(1 << 29, INT_MAX, 1000);
    // 536870912 doubles to 1073741824; the next doubling would be 2147483648, one more than
    // INT_MAX, so the cap is returned instead.
    const int wide_delays[] = {1 << 29, 1 << 30, INT_MAX, INT_MAX};
    for (int expected : wide_delays) EXPECT_EQ(wide.delay_after(0), expected);
}

// Comparing with the affinity mask matters where the process is confined to some of the machine's
// CPUs; the count of installed ones would then be too high.
TEST(available_cpus, counts_the_cpus_this_process_may_run_on) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(sockdispatch::available_cpus(), CPU_COUNT(&mine));

    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &one);
            break;
        }
    // Narrowing to the first permitted CPU gives a case with a known answer, 1, even on a machine
    // where the first comparison would pass with any way of counting.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int narrowed = sockdispatch::available_cpus();
    // The mask is restored before the result is checked, so a wrong count does not leave later
    // tests in this process pinned to one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(narrowed, 1);
}

// run_workers is called in the test process itself, as bad options must make it return 1 before it
// forks. If it did fork a worker, the shared page would still show the start.
TEST_F(supervisor_test, invalid_options_start_no_worker) {
    struct bad_case {
        const char* what;
        worker_options options;
    };
    std::vector<bad_case> cases(3);
    cases[0] = {"negative count", {}};
    cases[0].options.count = -1;
    cases[1] = {"no restart delay", {}};
    cases[1].options.restart_delay_ms = 0;
    cases[2] = {"cap below the first delay", {}};
    // One below the first delay, whatever the default is, so the case sits right at the border.
    cases[2].options.restart_delay_max_ms = cases[2].options.restart_delay_ms - 1;
    for (const auto& bad : cases) {
        const int status = sockdispatch::run_workers(bad.options, [this](int index) {
            board_->starts[index].fetch_add(1);
            return 0;
        });
        EXPECT_EQ(status, 1) << bad.what;
    }
    EXPECT_EQ(board_->starts[0].load(), 0);
}

// ---- starting, restarting, stopping

class worker_counts : public supervisor_test, public ::testing::WithParamInterface<int> {};

TEST_P(worker_counts, run_each_index_once_in_its_own_child_and_a_clean_exit_is_final) {
    // The option is passed on as 0, while the test works out for itself how many workers that
    // should mean.
    const int count = GetParam() == 0 ? sockdispatch::available_cpus() : GetParam();
    if (count > max_workers) GTEST_SKIP() << count << " CPUs";
    worker_options options;
    options.count = GetParam();
    start(options, [this](int index) {
        board_->starts[index].fetch_add(1);
        report(index);
        return 0;
    });
    std::set<int> indices;
    std::set<pid_t> pids;
    // Bounded, so that a supervisor restarting clean exits ends the test too.
    for (int lines = 0; lines <= 2 * count; ++lines) {
        const auto line = next_report();
        if (!line) break;
        indices.insert(line->index);
        pids.insert(line->pid);
        EXPECT_EQ(line->parent, supervisor_);
    }
    EXPECT_TRUE(reports_end());
    // A set of `count` different indices with lowest 0 and highest count - 1 has no gaps, so these
    // three checks together prove that every slot ran.
    ASSERT_EQ(static_cast<int>(indices.size()), count);
    EXPECT_EQ(*indices.begin(), 0);
    EXPECT_EQ(*indices.rbegin(), count - 1);
    EXPECT_EQ(static_cast<int>(pids.size()), count);
    // The set would hide a slot that ran twice; the counter on the shared page does not.
    for (int index = 0; index < count; ++index) EXPECT_EQ(board_->starts[index].load(), 1) << index;
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    EXPECT_EQ(count_of(stderr_text(), "exited with status 0; not restarted"), count);
}

INSTANTIATE_TEST_SUITE_P(counts, worker_counts, ::testing::Values(1, 3, 0), [](const auto& info) {
    return info.param == 0 ? "one_per_cpu" : std::to_string(info.param);
});

// stdout on a pipe holds a body's output until a flush; a static object of
// the caller would be destroyed by an exit() in each worker.
TEST_F(supervisor_test, a_worker_ends_with_its_bodys_low_8_bits_and_stdio_flushed_and_no_destructor) {
    // The destructor writes straight to stderr, so any process that runs it leaves a line, with
    // its pid, in the text checked at the end.
    struct noisy {
        ~noisy() { std::fprintf(stderr, "destroyed in %d\n", static_cast<int>(getpid())); }
    };
    worker_options options;
    options.count = 2;
    start_supervisor([&] {
        // Sends the bodies' stdout into the pipe the test reads.
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 122;
        static noisy caller;
        return sockdispatch::run_workers(options, [](int index) {
            std::printf("worker %d buffered;", index);
            // 0x100 is 256, whose low 8 bits are 0, so worker 0 counts as a clean exit; worker 1
            // returns 259, which becomes 3 and leads to a restart.
            return 0x100 + index * 3;
        });
    });
    EXPECT_TRUE(stderr_shows("; restarting in "));
    // Both ends told before the stop: a worker still running then ends as stopped.
    EXPECT_TRUE(stderr_shows(") exited with status 0; not restarted\n")) << seen_;
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    const std::string text = seen_ + stderr_text();
    // Worker 0 is final after one run. Worker 1 keeps being restarted until the stop, so its line
    // may appear more than once.
    EXPECT_EQ(count_of(text, "worker 0 buffered;"), 1) << text;
    EXPECT_GE(count_of(text, "worker 1 buffered;"), 1) << text;
    EXPECT_EQ(count_of(text, ") exited with status 0; not restarted\n"), 1) << text;
    EXPECT_NE(text.find(") exited with status 3; restarting in "), std::string::npos) << text;
    EXPECT_EQ(text.find("destroyed in"), std::string::npos) << text;
}

// `told` is the phrase the supervisor must use for the end of worker 1, between its pid and the
// restart delay.
struct death_case {
    const char* name;
    bool killed_by_test;  // else the body returns 3 the first time
    const char* told;
};

// By name: gtest would print the raw bytes, padding too.
void PrintTo(const death_case& death, std::ostream* out) { *out << death.name; }

class worker_death : public supervisor_test, public ::testing::WithParamInterface<death_case> {};

TEST_P(worker_death, restarts_that_slot_alone_and_says_how_it_ended) {
    const death_case death = GetParam();
    worker_options options;
    options.count = 2;
    options.restart_delay_ms = 20;
    start(options, [this, death](int index) {
        // fetch_add returns the count before the addition, so this is 1 in a slot's first process
        // and 2 in its replacement, which reads the number its predecessor left.
        const int start = board_->starts[index].fetch_add(1) + 1;
        install_stop();
        report(index);
        if (index == 1 && start == 1 && !death.killed_by_test) return 3;
        return wait_for_stop() ? 0 : 4;
    });
    std::vector<pid_t> seen[2];
    // The totals are cumulative, not increments: collect(1, 2) is met at once if the second report
    // of worker 1 was read by the earlier call. False means a timeout or a slot that should not
    // exist.
    const auto collect = [&](std::size_t zeros, std::size_t ones) {
        while (seen[0].size() < zeros || seen[1].size() < ones) {
            const auto line = next_report();
            if (!line || line->index > 1) return false;
            seen[line->index].push_back(line->pid);
        }
        return true;
    };
    ASSERT_TRUE(collect(1, 1));
    if (death.killed_by_test) {
        ASSERT_EQ(kill(seen[1][0], SIGKILL), 0);
    }
    ASSERT_TRUE(collect(1, 2));
    EXPECT_NE(seen[1][1], seen[1][0]);

    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    const std::string text = stderr_text();
    EXPECT_NE(text.find("sockdispatch: worker 1 (pid " + std::to_string(seen[1][0]) + ") " + death.told +
                        "; restarting in 20 ms\n"),
              std::string::npos)
        << text;
    // One start for worker 0 and two for worker 1 show that the neighbour was left alone.
    EXPECT_EQ(board_->starts[0].load(), 1);
    EXPECT_EQ(board_->starts[1].load(), 2);
}

INSTANTIATE_TEST_SUITE_P(ends, worker_death,
                         ::testing::Values(death_case{"sigkill", true, "killed by signal 9"},
                                           death_case{"exit_status", false, "exited with status 3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(supervisor_test, a_crash_loop_backs_off) {
    worker_options options;
    options.restart_delay_ms = 20;
    options.restart_delay_max_ms = 160;
    // Far longer than the test runs, so no uptime counts as stable and the delay never starts
    // over.
    options.stable_after_ms = 60000;
    start(options, [this](int index) {
        board_->starts[index].fetch_add(1);
        return 1;
    });
    nap_ms(1500);
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    // 20+40+80 ms, then 160 ms each: about 11 starts in the window at full
    // speed; a slow machine only has fewer. Without a back-off, hundreds.
    const int starts = board_->starts[0].load();
    EXPECT_GE(starts, 3);
    EXPECT_LE(starts, 20);
    const auto delays = restart_delays(stderr_text());
    // Every death before the stop announces a delay. The last started worker may not have been
    // handled yet when the stop arrives, hence one fewer announcement than starts, or equally
    // many.
    EXPECT_GE(static_cast<int>(delays.size()), starts - 1);
    EXPECT_LE(static_cast<int>(delays.size()), starts);
    // Expected are 20, 40, 80, 160 and then 160 for good: the fourth shift gives 320, which the
    // cap cuts. Limiting the shift to 4 keeps a long list from overflowing the int.
    for (std::size_t i = 0; i < delays.size(); ++i)
        EXPECT_EQ(delays[i], std::min(20 << std::min<std::size_t>(i, 4), 160)) << "restart " << i;
}

TEST_F(supervisor_test, a_worker_that_stayed_up_starts_the_back_off_over) {
    worker_options options;
    options.restart_delay_ms = 20;
    options.restart_delay_max_ms = 1000;
    options.stable_after_ms = 1500;
    // Starts 1 and 2 die at once and give 20 and 40 ms. Start 3 lives 3000 ms, twice the stable
    // limit, so its death gives 20 again; start 4 dies quickly and gives 40. Start 5 stays up and
    // is the only one that reports.
    start(options, [this](int index) {
        const int start = board_->starts[index].fetch_add(1) + 1;
        if (start == 3) nap_ms(3000);  // past stable_after_ms
        if (start < 5) return 1;
        install_stop();
        report(index);
        return wait_for_stop() ? 0 : 4;
    });
    ASSERT_TRUE(next_report().has_value());
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    const std::string text = stderr_text();
    EXPECT_EQ(restart_delays(text), (std::vector<int>{20, 40, 20, 40})) << text;
}

class stop_signal_test : public supervisor_test, public ::testing::WithParamInterface<int> {};

TEST_P(stop_signal_test, reaches_every_worker_as_sigterm_and_the_parent_returns_0) {
    worker_options options;
    options.count = 3;
    ASSERT_NO_FATAL_FAILURE(start_stoppable(options));
    // The signal goes to the supervisor's pid alone and not to a process group, so whatever the
    // workers receive comes from the supervisor.
    ASSERT_EQ(kill(supervisor_, GetParam()), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    // The workers' handler catches SIGINT as well, so a supervisor that merely passed on the
    // signal it got would show up here in the SIGINT case.
    for (int index = 0; index < options.count; ++index) EXPECT_EQ(board_->stopped_by[index].load(), SIGTERM);
    const std::string text = stderr_text();
    EXPECT_NE(text.find(std::string(GetParam() == SIGINT ? "SIGINT" : "SIGTERM") +
                        " received; stopping 3 workers\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("restarting"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(signals, stop_signal_test, ::testing::Values(SIGTERM, SIGINT), [](const auto& info) {
    return std::string(info.param == SIGINT ? "sigint" : "sigterm");
});

TEST_F(supervisor_test, a_worker_without_a_stop_handler_dies_of_sigterm_as_a_clean_stop) {
    worker_options options;
    options.count = 2;
    // With no handler the default action ends the worker by signal 15. During a stop that must not
    // count as an error, and the supervisor still returns 0.
    start(options, [this](int index) {
        report(index);
        nap_ms(30000);
        return 4;
    });
    for (int i = 0; i < options.count; ++i) ASSERT_TRUE(next_report().has_value());
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    EXPECT_TRUE(reports_end());
    const std::string text = stderr_text();
    // The absence of both phrases shows that the deaths were neither reported as bad ends nor
    // forced by the supervisor.
    EXPECT_EQ(text.find("while stopping"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGKILL"), std::string::npos) << text;
}

// A shell starts a background job with SIGINT ignored: the supervisor leaves
// it so, for itself, its workers and after it returns. Sent before SIGTERM,
// a SIGINT it watched would be read first, and the stop said to be its.
TEST_F(supervisor_test, a_stop_signal_the_caller_ignores_stays_ignored) {
    // Indices into the board's facts; the first two equal the worker indices, so a body can pass
    // its index directly.
    enum { worker_0, worker_1, after_return };
    const auto ignored = [this](int fact) {
        struct sigaction now {};
        // 2 if ignored, 1 if not. A 0 left on the page means the question was never answered, and
        // the check for 2 catches that as well.
        if (sigaction(SIGINT, nullptr, &now) == 0) board_->facts[fact] = (now.sa_handler == SIG_IGN) + 1;
    };
    worker_options options;
    options.count = 2;
    start_supervisor([&] {
        // Done in the forked supervisor, so the test process keeps its own handling of SIGINT.
        if (signal(SIGINT, SIG_IGN) == SIG_ERR) return 10;
        const int status = sockdispatch::run_workers(options, [&](int index) {
            ignored(index);
            // install_stop would put a handler on SIGINT as well and undo the inherited setting
            // under test, so only SIGTERM is taken here.
            struct sigaction action {};
            action.sa_handler = note_stop;
            sigemptyset(&action.sa_mask);
            sigaction(SIGTERM, &action, nullptr);
            report(index);
            if (!wait_for_stop()) return 4;
            board_->stopped_by[index] = stop_signal;
            return 0;
        });
        ignored(after_return);
        return status;
    });
    for (int i = 0; i < options.count; ++i) ASSERT_TRUE(next_report().has_value());
    ASSERT_EQ(kill(supervisor_, SIGINT), 0);
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    const std::string text = stderr_text();
    EXPECT_NE(text.find("sockdispatch: SIGTERM received; stopping 2 workers\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGINT"), std::string::npos) << text;
    for (int fact : {worker_0, worker_1, after_return}) EXPECT_EQ(board_->facts[fact].load(), 2) << fact;
    for (int index = 0; index < options.count; ++index) EXPECT_EQ(board_->stopped_by[index].load(), SIGTERM);
}

// A supervisor that holds the listening socket closes it in on_stop, before
// its workers hear of the stop: a worker that tries to connect once told
// finds it refused, where a socket still open would queue the connection
// for no one until the supervisor's exit reset it.
TEST_F(supervisor_test, on_stop_runs_in_the_supervisor_before_the_workers_are_told) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    // Binding to port 0 lets the system choose; this reads back the port the workers will later
    // connect to.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    worker_options options;
    options.count = 2;
    // facts[0] counts the calls. The close acts on the process that runs it: run in a worker, it
    // would leave the supervisor's copy open and the connections below would succeed.
    options.on_stop = [this, fd] {
        board_->facts[0] += 1;
        close(fd);
    };
    start(options, [this, fd, address](int index) {
        install_stop();
        // A listening socket lives as long as any process holds a copy, so each worker drops the
        // one it inherited.
        close(fd);
        report(index);
        if (!wait_for_stop()) return 4;
        board_->stopped_by[index] = stop_signal;
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return 5;
        const int got = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(s);
        // Offset by one, as facts[0] belongs to on_stop. 1 means connected, 2 refused, 3 any other
        // error; 2 is the expected outcome.
        board_->facts[1 + index] = got == 0 ? 1 : error == ECONNREFUSED ? 2 : 3;
        return 0;
    });
    close(fd);  // the supervisor's copy is the last
    for (int i = 0; i < options.count; ++i) ASSERT_TRUE(next_report().has_value());
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    EXPECT_EQ(board_->facts[0].load(), 1) << "on_stop runs once, in the supervisor";
    for (int index = 0; index < options.count; ++index) {
        EXPECT_EQ(board_->stopped_by[index].load(), SIGTERM);
        EXPECT_EQ(board_->facts[1 + index].load(), 2) << "worker " << index << ": 1 connected, 3 other error";
    }
}

TEST_F(supervisor_test, workers_die_with_their_parent) {
    worker_options options;
    options.count = 3;
    ASSERT_NO_FATAL_FAILURE(start_stoppable(options));
    // SIGKILL cannot be caught, so the supervisor has no chance to tell its workers anything. The
    // SIGTERM they record below can only be the parent-death signal.
    ASSERT_EQ(kill(supervisor_, SIGKILL), 0);
    const int status = wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The orphans are not the test's children and cannot be waited for; the end of the report pipe
    // stands in for that. It also means the board is final when it is read next.
    EXPECT_TRUE(reports_end()) << "a worker outlived its parent";
    for (int index = 0; index < options.count; ++index) EXPECT_EQ(board_->stopped_by[index].load(), SIGTERM);
}

TEST_F(supervisor_test, a_worker_that_ignores_sigterm_gets_sigkill_after_the_grace_period) {
    worker_options options;
    options.count = 2;
    options.shutdown_grace_ms = 300;
    start(options, [this](int index) {
        if (index == 1) {
            // Ignored before the report is sent, so the stop cannot arrive while the default
            // action is still in place.
            signal(SIGTERM, SIG_IGN);
            report(index);
            nap_ms(30000);
            return 5;
        }
        install_stop();
        report(index);
        return wait_for_stop() ? 0 : 4;
    });
    pid_t stubborn = -1;
    for (int i = 0; i < options.count; ++i) {
        const auto line = next_report();
        ASSERT_TRUE(line.has_value());
        if (line->index == 1) stubborn = line->pid;
    }
    // Taken before the signal is sent, so the measured time cannot come out shorter than the grace
    // period really was.
    const auto stop_sent = steady::now();
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    const int status = wait_exit();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - stop_sent).count();
    // Having to use SIGKILL turns the supervisor's result from 0 into 1, even though worker 0
    // stopped cleanly.
    EXPECT_TRUE(exited_with(status, 1));
    EXPECT_GE(took, 300);
    const std::string text = stderr_text();
    EXPECT_NE(text.find("sockdispatch: worker 1 (pid " + std::to_string(stubborn) +
                        ") still running 300 ms after SIGTERM; sending SIGKILL\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("worker 0 (pid"), std::string::npos) << text;
}

// Workers draining past the first stop are not waited for once the operator
// asks again: SIGINT after SIGTERM kills them at once, far inside the grace.
TEST_F(supervisor_test, a_second_stop_signal_kills_the_draining_workers_at_once) {
    worker_options options;
    options.count = 2;
    // Longer than the 20 s the test later allows for the exit, so an exit within that time must
    // come from the second signal.
    options.shutdown_grace_ms = 120000;
    start(options, [this](int index) {
        install_stop();
        report(index);
        if (!wait_for_stop()) return 4;
        board_->stopped_by[index] = stop_signal;
        nap_ms(30000);  // a drain that would outlast the test
        return 5;
    });
    std::vector<pid_t> pids;
    for (int i = 0; i < options.count; ++i) {
        const auto line = next_report();
        ASSERT_TRUE(line.has_value());
        pids.push_back(line->pid);
    }
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    // The second signal may only be sent once both workers have begun to drain. Waiting for their
    // entries on the board, 30 s at most, ensures that the first stop has reached them.
    for (int nap = 0; nap < 3000 && (board_->stopped_by[0] == 0 || board_->stopped_by[1] == 0); ++nap)
        nap_ms(10);
    ASSERT_EQ(board_->stopped_by[0].load(), SIGTERM);
    ASSERT_EQ(board_->stopped_by[1].load(), SIGTERM);
    // -1 is the wanted answer here: after 100 ms the supervisor is still waiting. The pid stays
    // known, so the next call can collect the status.
    EXPECT_EQ(wait_exit(100), -1) << "the supervisor did not wait for the drain";
    ASSERT_EQ(kill(supervisor_, SIGINT), 0);
    const int status = wait_exit(20000);
    ASSERT_NE(status, -1) << "still waiting after the second signal";
    EXPECT_TRUE(exited_with(status, 1));
    // Signal 0 delivers nothing and only tests whether the pid exists. An unreaped zombie would
    // still accept it, so this also checks that the supervisor collected its workers.
    for (const pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0) << "worker " << pid << " outlived the supervisor";
    EXPECT_TRUE(reports_end());
    const std::string text = stderr_text();
    EXPECT_NE(text.find("sockdispatch: SIGINT received again; sending SIGKILL to every worker\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("still running"), std::string::npos) << text;
    EXPECT_EQ(text.find("while stopping"), std::string::npos) << "a killed worker's end is no news: " << text;
}

// SIGHUP starts the program given, once per slot, with the slot's listening
// socket at descriptor 3 and a pipe to say it is ready: a generation that is
// ready takes over and the old workers get SIGTERM; one that ends or is not
// ready in time is stopped and the old workers serve on untouched.
struct reload_case {
    const char* name;
    const char* script;  // run by sh for each new worker
    bool takes_over;
    const char* line;
};
// By name: printed as raw bytes, the padding after `takes_over` would be
// read uninitialised, an error valgrind then counts in every forked child.
void PrintTo(const reload_case& c, std::ostream* out) { *out << c.name; }

class reload_test : public supervisor_test, public ::testing::WithParamInterface<reload_case> {};

TEST_P(reload_test, a_new_generation_takes_over_only_once_every_worker_is_ready) {
    const reload_case& c = GetParam();
    const int listening = loopback_listener();
    ASSERT_GE(listening, 0);
    worker_options options;
    options.count = 2;
    options.ready_timeout_ms = 300;
    options.reload_program = "/bin/sh";
    options.reload_arguments = {"sh", "-c", c.script};
    // Called with a slot and returns the descriptors for it; both slots share one socket here, so
    // each new worker should count exactly one.
    options.listeners = [listening](int) { return std::vector<int>{listening}; };
    start_supervisor([&] {
        ::setenv("NOTIFY_SOCKET", "@sockdispatch-test-no-manager", 1);
        return sockdispatch::run_workers(options, [this](int index) {
            install_stop();
            report(index);
            if (!wait_for_stop()) return 4;
            board_->stopped_by[index] = stop_signal;
            return 0;
        });
    });
    ::close(listening);
    std::vector<pid_t> old;
    for (int i = 0; i < options.count; ++i) {
        const auto line = next_report();
        ASSERT_TRUE(line.has_value());
        old.push_back(line->pid);
    }
    ASSERT_EQ(kill(supervisor_, SIGHUP), 0);
    ASSERT_TRUE(stderr_shows(c.line)) << seen_;
    if (c.takes_over) {
        // Each new worker saw its own LISTEN_PID, one socket, its index, and
        // not the manager's socket, which is the supervisor's alone.
        EXPECT_TRUE(stderr_shows("new worker 0: own 1 listening, ready at 4, notify none\n")) << seen_;
        EXPECT_TRUE(stderr_shows("new worker 1: own 1 listening, ready at 4, notify none\n")) << seen_;
        // The takeover line may be printed before the old workers have run their handlers, so the
        // board is polled for up to 30 s.
        for (int nap = 0; nap < 3000 && (board_->stopped_by[0] == 0 || board_->stopped_by[1] == 0); ++nap)
            nap_ms(10);
        EXPECT_EQ(board_->stopped_by[0].load(), SIGTERM);
        EXPECT_EQ(board_->stopped_by[1].load(), SIGTERM);
    } else {
        EXPECT_TRUE(stderr_shows("; the old workers keep serving\n")) << seen_;
        for (const pid_t pid : old) EXPECT_EQ(kill(pid, 0), 0) << "old worker " << pid << " is gone";
        // Zero in both entries: after a failed reload no old worker has seen a stop signal.
        EXPECT_EQ(board_->stopped_by[0].load() + board_->stopped_by[1].load(), 0);
    }
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    // Holds on both paths, since the old workers get their SIGTERM either from the takeover or
    // from the final stop.
    for (int index = 0; index < options.count; ++index) EXPECT_EQ(board_->stopped_by[index].load(), SIGTERM);
    const std::string text = seen_ + stderr_text();
    EXPECT_EQ(text.find("restarting"), std::string::npos) << text;
    EXPECT_EQ(text.find("while"), std::string::npos) << "a worker ended badly: " << text;
    EXPECT_EQ(count_of(text, "reload failed"), c.takes_over ? 0 : 1) << text;
}

// Compares LISTEN_PID with the shell's own pid, prints what the worker was given, then writes a
// byte to descriptor 4 to say it is ready. `exec` makes sleep take over the shell's pid, so the
// supervisor's SIGTERM reaches it directly and no child is left behind.
constexpr const char* ready_script =
    "own=other; [ \"$LISTEN_PID\" = $$ ] && own=own; "
    "printf 'new worker %s: %s %s listening, ready at %s, notify %s\\n' \"$SOCKDISPATCH_WORKER\" $own "
    "\"$LISTEN_FDS\" \"$SOCKDISPATCH_READY_FD\" \"${NOTIFY_SOCKET:-none}\" >&2; "
    "printf x >&4; exec sleep 30";

// In "one_never_ready" only worker 0 writes its byte; the test in the script fails for worker 1
// and `&&` skips the write. It shows that a generation that is half ready does not take over.
INSTANTIATE_TEST_SUITE_P(
    generations, reload_test,
    ::testing::Values(
        reload_case{"ready", ready_script, true, "sockdispatch: reloaded: new workers "},
        reload_case{"ends_first", "exit 3", false, "sockdispatch: reload failed: new worker "},
        reload_case{"never_ready", "exec sleep 30", false,
                    "sockdispatch: reload failed: not every new worker was ready within 300 ms"},
        reload_case{"one_never_ready", "[ \"$SOCKDISPATCH_WORKER\" = 0 ] && printf x >&4; exec sleep 30",
                    false, "sockdispatch: reload failed: not every new worker was ready within 300 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// Life after a reload: old workers that do not end on SIGTERM get SIGKILL
// after the grace period, and a new worker that dies is started again in
// its slot from the program, with its socket handed over again; the stop
// after it needed no SIGKILL.
TEST_F(supervisor_test, after_a_reload_old_stragglers_get_sigkill_and_new_workers_are_restarted) {
    const int listening = loopback_listener();
    ASSERT_GE(listening, 0);
    worker_options options;
    options.count = 2;
    options.restart_delay_ms = 20;
    options.shutdown_grace_ms = 300;
    options.reload_program = "/bin/sh";
    // Each start prints a line such as "started 0: 4711 own 1." with the shell's pid, which the
    // sleep keeps after `exec`. The full stop closes the number, so a search for " own 1." cannot
    // match 10 or more sockets.
    options.reload_arguments = {
        "sh", "-c",
        "own=other; [ \"$LISTEN_PID\" = $$ ] && own=own; "
        "echo \"started $SOCKDISPATCH_WORKER: $$ $own $LISTEN_FDS.\" >&2; printf x >&4; exec sleep 30"};
    options.listeners = [listening](int) { return std::vector<int>{listening}; };
    start(options, [this](int index) {
        // With SIGTERM ignored, only SIGKILL can end the old generation before its 30 s nap is
        // over.
        signal(SIGTERM, SIG_IGN);
        report(index);
        nap_ms(30000);
        return 5;
    });
    ::close(listening);
    std::vector<report_line> old;
    for (int i = 0; i < options.count; ++i) {
        const auto line = next_report();
        ASSERT_TRUE(line.has_value());
        old.push_back(*line);
    }
    ASSERT_EQ(kill(supervisor_, SIGHUP), 0);
    ASSERT_TRUE(stderr_shows("sockdispatch: reloaded: new workers ")) << seen_;
    for (const report_line& w : old)
        EXPECT_TRUE(stderr_shows("sockdispatch: old worker " + std::to_string(w.index) + " (pid " +
                                 std::to_string(w.pid) +
                                 ") still running 300 ms after SIGTERM; sending SIGKILL\n"))
            << seen_;
    // Reaped by the supervisor: a zombie would still take a signal.
    for (const report_line& w : old) {
        // SIGKILL is announced before the process is gone and reaped, so the pid is polled until
        // it no longer exists.
        for (int nap = 0; nap < 3000 && kill(w.pid, 0) == 0; ++nap) nap_ms(10);
        EXPECT_NE(kill(w.pid, 0), 0) << "old worker " << w.pid;
    }

    const auto at = seen_.find("started 0: ");
    ASSERT_NE(at, std::string::npos) << seen_;
    // "started 0: " is 11 characters long, so atoi begins at the pid.
    const pid_t first = static_cast<pid_t>(std::atoi(seen_.c_str() + at + 11));
    // atoi gives 0 when there is no number, and kill with pid 0 would signal the test's whole
    // process group.
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_TRUE(stderr_shows("sockdispatch: worker 0 (pid " + std::to_string(first) +
                             ") killed by signal 9; restarting in 20 ms\n"))
        << seen_;
    // The second occurrence is the replacement for the worker just killed.
    EXPECT_TRUE(stderr_shows("started 0: ", 30000, 2)) << seen_;
    // Three lines in all: both workers of the new generation and the restarted worker 0. The last
    // one proves that a restart hands the socket over again.
    EXPECT_TRUE(stderr_shows(" own 1.\n", 30000, 3)) << "each with its own socket: " << seen_;

    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    const std::string text = seen_ + stderr_text();
    EXPECT_EQ(text.find("while"), std::string::npos) << text;
    // One announcement for each old worker. The test's own kill is logged as signal 9 and does not
    // contain the word, so a third hit would mean that the final stop had to force someone.
    EXPECT_EQ(count_of(text, "SIGKILL"), 2) << text;
}

TEST_F(supervisor_test, each_worker_starts_with_the_callers_signal_state_and_gets_it_back) {
    // Offsets within a block of four facts. The worker's view starts at 0 and the caller's at 4,
    // which together fill the board's eight entries.
    enum { usr1_blocked, term_blocked, child_blocked, child_ignored };
    start_supervisor([this] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        if (sigprocmask(SIG_BLOCK, &usr1, nullptr) != 0) return 10;
        // Ignoring SIGCHLD makes the kernel discard the status of dead children, which a
        // supervisor needs; this is therefore a setting that must be put back both for the body
        // and after the return.
        if (signal(SIGCHLD, SIG_IGN) == SIG_ERR) return 10;
        const auto look = [this](int base) {
            sigset_t mask;
            struct sigaction child {};
            // With a null set the mask is only read and the first argument has no effect. If
            // either query fails the facts stay 0 and match neither answer.
            if (sigprocmask(SIG_SETMASK, nullptr, &mask) != 0 || sigaction(SIGCHLD, nullptr, &child) != 0)
                return;
            board_->facts[base + usr1_blocked] = sigismember(&mask, SIGUSR1) + 1;
            board_->facts[base + term_blocked] = sigismember(&mask, SIGTERM) + 1;
            board_->facts[base + child_blocked] = sigismember(&mask, SIGCHLD) + 1;
            board_->facts[base + child_ignored] = (child.sa_handler == SIG_IGN) + 1;
        };
        const int status = sockdispatch::run_workers(worker_options{}, [&](int) {
            look(0);
            return 0;
        });
        look(4);
        return status;
    });
    EXPECT_TRUE(exited_with(wait_exit(), 0));
    // 2 for yes, 1 for no: the worker's view, then the caller's after return.
    const int expected[] = {2, 1, 1, 2};
    for (int base : {0, 4}) {
        for (int fact = 0; fact < 4; ++fact)
            EXPECT_EQ(board_->facts[base + fact].load(), expected[fact]) << "fact " << fact << " at " << base;
    }
}

// ---- many workers on one port

int reuseport_socket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Linux lets sockets share a port only if each of them set this option before its bind, the
    // placeholder in the test included.
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Answers each connection with its pid and closes it, until a stop signal.
int answer_with_pid(int port, const std::function<void()>& ready) {
    install_stop();
    const int listener = reuseport_socket();
    const sockaddr_in address = loopback(port);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0)
        return 6;
    // Called only once the socket listens. When the test has all reports, a connection can no
    // longer be refused for want of a listener.
    ready();
    const std::string pid = std::to_string(getpid());
    // An idle turn lasts 50 ms, so 600 of them take 30 s. Each accepted connection uses up a turn
    // as well, which leaves ample room for the 200 made by the test.
    for (int turn = 0; turn < 600 && stop_signal == 0; ++turn) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        if (write(client, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 7;
        close(client);
    }
    close(listener);
    return stop_signal != 0 ? 0 : 4;
}

// The pid a worker answered with, or -1.
pid_t ask_pid(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Limits each read to 5 s, so a connection that nobody accepts fails as one missing answer and
    // does not hang the test.
    const timeval bound{5, 0};
    const sockaddr_in address = loopback(port);
    std::string text;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        char chunk[32];
        // The worker closes the connection after its pid, so reading to the end yields the whole
        // number even if it arrives in pieces.
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

TEST_F(supervisor_test, workers_with_reuseport_listeners_share_the_connections_of_one_port) {
    // Holds the port until the workers listen on it; bound, it takes no connection.
    const int reserved = reuseport_socket();
    ASSERT_GE(reserved, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(reserved, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Replaces port 0 by the one the system picked, in network byte order.
    ASSERT_EQ(getsockname(reserved, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    worker_options options;
    options.count = 4;
    start(options, [this, port](int index) { return answer_with_pid(port, [&] { report(index); }); });
    std::set<pid_t> workers;
    for (int i = 0; i < options.count; ++i) {
        const auto line = next_report();
        ASSERT_TRUE(line.has_value());
        workers.insert(line->pid);
    }
    // Every worker is listening by now, so the port stays taken without the placeholder.
    close(reserved);

    std::set<pid_t> answered;
    int answers = 0;
    for (int i = 0; i < 200; ++i) {
        const pid_t pid = ask_pid(port);
        // A failed attempt is skipped here but shows in the total, which must come to 200.
        if (pid <= 0) continue;
        ++answers;
        answered.insert(pid);
        EXPECT_EQ(workers.count(pid), 1u) << pid << " is not a worker";
    }
    EXPECT_EQ(answers, 200);
    // The kernel picks a listener by a hash of the connection's addresses and ports, so an even
    // split over the 4 workers is not guaranteed; two different pids are enough to prove sharing.
    EXPECT_GE(answered.size(), 2u);
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_exit(), 0));
}

}  // namespace
