// Tasks handed to a loop from other threads: event_loop::post against
// libuv's uv_async_send with a locked queue (a mutex around a vector the
// loop swaps out whole, as post does), in one run. Without libuv, our rows
// alone.
//
// Usage: post_bench [--threads=T] [--tasks=N] [--wakes=W]
//   throughput  T threads (8) each post N tasks (10^6) as fast as they can
//               to a loop that runs them; each task checks its thread's
//               order, and the run fails unless every task ran in order.
//               Per task: the wall time from the start to the last task run,
//               and the process's CPU time over the same span, over T*N.
//   wake-up     W times (2000), one thread posts one task to an idle loop
//               (waiting, with nothing due for seconds) and waits until it
//               ran; the median and 90th percentile of the time from before
//               the post to the task's start, on CLOCK_MONOTONIC. Twice:
//               the loop on a core of its own, which has gone idle by the
//               post, so the time includes the machine waking that core (on
//               a virtual machine most of it); then the loop and the poster
//               held to one core, where the post's wake-up is a switch of
//               threads and the time is the loop's own path.
// The ratio is ours over libuv's: below 1, ours costs less. The libuv side
// calls uv_async_send after every push, as its users usually do (it
// coalesces the wake-ups itself); post writes the eventfd only when the
// queue was empty.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockdispatch/host/event_loop.h"
#include "sockdispatch/host/timer.h"

#ifdef POST_BENCH_LIBUV
#include <uv.h>
#endif

namespace {

int threads_n = 8;
long tasks_n = 1'000'000;
int wakes_n = 2000;
constexpr int guard_seconds = 120;

void fail(const char* what) {
    std::fprintf(stderr, "post_bench: %s\n", what);
    std::exit(1);
}

double mono_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double cpu_ns() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ns = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e9 + static_cast<double>(tv.tv_usec) * 1e3;
    };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

// ---- the two loops, behind the same three calls

class ours {
public:
    ours()
        : guard_(loop_.timers(), [this] {
              timed_out_ = true;
              loop_.stop();
          }) {}
    void post(std::function<void()> fn) { loop_.post(std::move(fn)); }
    void stop() { loop_.stop(); }  // from a task
    // False if the guard ended it.
    bool run() {
        guard_.start(std::chrono::seconds(guard_seconds));  // also what keeps the idle loop waiting
        if (loop_.run() != 0) fail("event_loop::run failed");
        guard_.cancel();
        return !timed_out_;
    }

private:
    sockdispatch::event_loop loop_;
    sockdispatch::timer guard_;
    bool timed_out_ = false;
};

#ifdef POST_BENCH_LIBUV
class libuv {
public:
    libuv() {
        if (uv_loop_init(&loop_) != 0) fail("uv_loop_init failed");
        async_.data = guard_.data = this;
        uv_async_init(&loop_, &async_, [](uv_async_t* a) { static_cast<libuv*>(a->data)->drain(); });
        uv_timer_init(&loop_, &guard_);
    }
    ~libuv() {
        uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&guard_), nullptr);
        uv_run(&loop_, UV_RUN_DEFAULT);
        uv_loop_close(&loop_);
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            queue_.push_back(std::move(fn));
        }
        uv_async_send(&async_);
    }
    void stop() { uv_stop(&loop_); }
    bool run() {
        uv_timer_start(
            &guard_,
            [](uv_timer_t* t) {
                auto* self = static_cast<libuv*>(t->data);
                self->timed_out_ = true;
                uv_stop(&self->loop_);
            },
            guard_seconds * 1000ULL, 0);
        uv_run(&loop_, UV_RUN_DEFAULT);
        uv_timer_stop(&guard_);
        return !timed_out_;
    }

private:
    void drain() {
        batch_.clear();
        {
            std::lock_guard<std::mutex> lock(lock_);
            batch_.swap(queue_);
        }
        for (auto& fn : batch_) fn();
    }

    uv_loop_t loop_{};
    uv_async_t async_{};
    uv_timer_t guard_{};
    std::mutex lock_;
    std::vector<std::function<void()>> queue_, batch_;
    bool timed_out_ = false;
};
#endif

// ---- the two measurements

struct throughput {
    double wall_ns_per_task = 0;
    double cpu_ns_per_task = 0;
};

template <class Loop>
throughput measure_throughput() {
    Loop loop;
    struct state {
        std::vector<long> next;  // the loop's thread only
        long ran = 0;
        long out_of_order = 0;
        long total = 0;
        Loop* loop = nullptr;
    } s;
    s.next.assign(static_cast<std::size_t>(threads_n), 0);
    s.total = threads_n * tasks_n;
    s.loop = &loop;
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads_n; ++t) {
        posters.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) sched_yield();
            for (long i = 0; i < tasks_n; ++i) {
                // Small enough to sit inside std::function on both sides.
                loop.post([st = &s, t, i = static_cast<int>(i)] {
                    long& n = st->next[static_cast<std::size_t>(t)];
                    if (n != i) ++st->out_of_order;
                    n = i + 1;
                    if (++st->ran == st->total) st->loop->stop();
                });
            }
        });
    }
    const double cpu0 = cpu_ns();
    const double t0 = mono_ns();
    go.store(true, std::memory_order_release);
    const bool finished = loop.run();
    const double t1 = mono_ns();
    const double cpu1 = cpu_ns();
    for (std::thread& p : posters) p.join();
    if (!finished || s.ran != s.total) fail("a task was lost (the guard ended the run)");
    if (s.out_of_order != 0) fail("a thread's tasks ran out of order");
    return {(t1 - t0) / static_cast<double>(s.total), (cpu1 - cpu0) / static_cast<double>(s.total)};
}

struct wakeup {
    double median_ns = 0;
    double p90_ns = 0;
};

// Holds the calling thread to the first core it may run on.
void hold_to_first_core() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity");
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) fail("sched_setaffinity");
        return;
    }
}

template <class Loop>
wakeup measure_wakeup(bool one_core) {
    cpu_set_t before;
    CPU_ZERO(&before);
    if (sched_getaffinity(0, sizeof before, &before) != 0) fail("sched_getaffinity");
    if (one_core) hold_to_first_core();
    Loop loop;
    std::vector<double> latency(static_cast<std::size_t>(wakes_n));
    std::atomic<bool> ran{false};
    double started = 0;  // written by the loop's thread before `ran`
    bool lost = false;
    std::thread poster([&] {
        if (one_core) hold_to_first_core();
        for (int i = 0; i < wakes_n && !lost; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));  // the loop waits again
            const double t0 = mono_ns();
            loop.post([&] {
                started = mono_ns();
                ran.store(true, std::memory_order_release);
            });
            while (!ran.load(std::memory_order_acquire)) {
                if (mono_ns() - t0 > 5e9) {
                    lost = true;
                    break;
                }
                sched_yield();
            }
            ran.store(false, std::memory_order_relaxed);
            latency[static_cast<std::size_t>(i)] = started - t0;
        }
        loop.post([&] { loop.stop(); });
    });
    const bool finished = loop.run();
    poster.join();
    if (sched_setaffinity(0, sizeof before, &before) != 0) fail("sched_setaffinity");
    if (!finished || lost) fail("a wake-up was missed");
    std::sort(latency.begin(), latency.end());
    const auto at = [&](double q) {
        return latency[std::min(latency.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(latency.size())))];
    };
    return {at(0.5), at(0.9)};
}

long flag_value(const char* arg, const char* name) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0) return -1;
    char* end = nullptr;
    const long v = std::strtol(arg + n, &end, 10);
    if (end == arg + n || *end != '\0' || v <= 0) fail("bad value");
    return v;
}

void row(const char* what, const char* unit, double ours_v, double peer_v, bool have_peer) {
    if (have_peer)
        std::printf("%-34s %10.1f %10.1f %8.2f  %s\n", what, ours_v, peer_v, ours_v / peer_v, unit);
    else
        std::printf("%-34s %10.1f %10s %8s  %s\n", what, ours_v, "-", "-", unit);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        long v;
        if ((v = flag_value(argv[i], "--threads=")) > 0)
            threads_n = static_cast<int>(v);
        else if ((v = flag_value(argv[i], "--tasks=")) > 0)
            tasks_n = v;
        else if ((v = flag_value(argv[i], "--wakes=")) > 0)
            wakes_n = static_cast<int>(v);
        else
            fail("usage: post_bench [--threads=T] [--tasks=N] [--wakes=W]");
    }
    const throughput t_ours = measure_throughput<ours>();
    const wakeup w_ours = measure_wakeup<ours>(false);
    const wakeup o_ours = measure_wakeup<ours>(true);
#ifdef POST_BENCH_LIBUV
    const throughput t_peer = measure_throughput<libuv>();
    const wakeup w_peer = measure_wakeup<libuv>(false);
    const wakeup o_peer = measure_wakeup<libuv>(true);
    const bool have_peer = true;
#else
    const throughput t_peer{};
    const wakeup w_peer{};
    const wakeup o_peer{};
    const bool have_peer = false;
#endif
    std::printf("%d threads x %ld tasks, every one run in its thread's order; %d wake-ups\n", threads_n,
                tasks_n, wakes_n);
    std::printf("%-34s %10s %10s %8s\n", "", "post", "libuv", "ratio");
    row("per task, wall", "ns", t_ours.wall_ns_per_task, t_peer.wall_ns_per_task, have_peer);
    row("per task, CPU", "ns", t_ours.cpu_ns_per_task, t_peer.cpu_ns_per_task, have_peer);
    row("wake-up of an idle loop, median", "us", w_ours.median_ns / 1e3, w_peer.median_ns / 1e3, have_peer);
    row("wake-up, 90th percentile", "us", w_ours.p90_ns / 1e3, w_peer.p90_ns / 1e3, have_peer);
    row("wake-up on one core, median", "us", o_ours.median_ns / 1e3, o_peer.median_ns / 1e3, have_peer);
    row("wake-up on one core, 90th pct", "us", o_ours.p90_ns / 1e3, o_peer.p90_ns / 1e3, have_peer);
    return 0;
}
