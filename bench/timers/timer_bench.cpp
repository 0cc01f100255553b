// The timer queue against libevent's timer events, in one run.
//
// Usage: timer_bench [--n=N] [--live=L] [benchmark flags]
//   --n     timers in the schedule + cancel and schedule + fire rows (10^6)
//   --live  live per-connection timers in the refresh rows (10^4)
//
// Rows, each timed per operation:
//   schedule_cancel  N timers started with random delays, then cancelled in
//                    random order; one operation is one start plus one cancel.
//                    Both read their clock on every start (libevent outside
//                    its loop reads CLOCK_MONOTONIC_COARSE, the library
//                    CLOCK_MONOTONIC).
//   schedule_fire    N timers started with random delays of 0..1 ms, then
//                    all fired; one operation is one start, one removal from
//                    the queue and one callback. The library's clock is a
//                    manual one moved past every due time; libevent's is
//                    real (and coarse), so the wait for the last due time
//                    is left out of the timing, and its loop runs with
//                    EVLOOP_NONBLOCK until every timer has fired.
//   refresh          an idle deadline per connection, refreshed on every read
//                    of a random one of L connections. The library's way is
//                    lazy: a read stores the cached loop time, and the timer
//                    re-checks when it fires, then re-arms at the last
//                    activity plus the timeout. Simulated time moves 1 us a
//                    read and the timeout is 1 s: with L = 10^4 each timer
//                    fires once in about 100 reads of its connection, and
//                    those firings are timed too. libevent's way is evtimer_add on every read,
//                    from inside a callback of its loop (its time cached).
//   rearm            the same reads, the library re-arming its timer on each
//                    one as well (start_at the cached time plus the timeout),
//                    for the cost of the queue's own re-arm.
// The summary after the run divides each benchmark's median time per
// iteration by the operations in one.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sockdispatch/host/timer.h"

#ifdef TIMER_BENCH_LIBEVENT
#include <event2/event.h>
#endif

namespace {

using sockdispatch::manual_clock;
using sockdispatch::nanoseconds;
using sockdispatch::time_point;
using sockdispatch::timer;
using sockdispatch::timer_queue;

std::size_t timers_n = 1'000'000;
std::size_t live_n = 10'000;
constexpr std::size_t reads_per_batch = 4096;
constexpr nanoseconds idle_timeout{1'000'000'000};
constexpr nanoseconds sim_per_read{1'000};

// Operations in one iteration of each benchmark, for the summary.
std::map<std::string, double>& ops_per_iteration() {
    static std::map<std::string, double> ops;
    return ops;
}

void fail(const char* what) {
    std::fprintf(stderr, "timer_bench: %s\n", what);
    std::exit(1);
}

// The same random inputs for both sides.
struct inputs {
    std::vector<std::int64_t> delay_us;  // 0..999'999: schedule + cancel
    std::vector<std::int64_t> short_ns;  // 0..999'999 ns: schedule + fire
    std::vector<std::size_t> order;      // a permutation of 0..n-1
    std::vector<std::uint32_t> reads;    // connection indices: shuffled rounds of every one

    inputs() {
        std::mt19937_64 rng(12345);
        delay_us.resize(timers_n);
        short_ns.resize(timers_n);
        order.resize(timers_n);
        for (std::size_t i = 0; i < timers_n; ++i) {
            delay_us[i] = static_cast<std::int64_t>(rng() % 1'000'000);
            short_ns[i] = static_cast<std::int64_t>(rng() % 1'000'000);
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), rng);
        // Every connection once a round, so none goes idle while reads go on.
        std::vector<std::uint32_t> round(live_n);
        for (std::size_t i = 0; i < live_n; ++i) round[i] = static_cast<std::uint32_t>(i);
        while (reads.size() < (1 << 16)) {
            std::shuffle(round.begin(), round.end(), rng);
            reads.insert(reads.end(), round.begin(), round.end());
        }
    }
};

const inputs& input() {
    static const inputs in;
    return in;
}

// Which connection the next read is for.
struct read_cursor {
    const std::vector<std::uint32_t>& reads;
    std::size_t at = 0;

    std::uint32_t operator()() {
        const std::uint32_t c = reads[at];
        if (++at == reads.size()) at = 0;
        return c;
    }
};

// ---- the library ----

struct library_timers {
    timer_queue queue;
    std::deque<timer> timers;
    std::size_t fired = 0;

    explicit library_timers(sockdispatch::clock_source& clock) : queue(clock) {
        for (std::size_t i = 0; i < timers_n; ++i) timers.emplace_back(queue, [this] { ++fired; });
    }
};

void library_schedule_cancel(benchmark::State& state) {
    const inputs& in = input();
    library_timers lib(sockdispatch::monotonic_clock());
    auto round = [&] {
        for (std::size_t i = 0; i < timers_n; ++i)
            lib.timers[i].start(std::chrono::microseconds(in.delay_us[i]));
        for (std::size_t i : in.order) lib.timers[i].cancel();
    };
    round();  // the heap's storage at its peak, as in a running host
    for (auto _ : state) round();
    if (!lib.queue.empty()) fail("library: timers left after cancel");
}

void library_schedule_fire(benchmark::State& state) {
    const inputs& in = input();
    manual_clock clock;
    library_timers lib(clock);
    auto round = [&] {
        for (std::size_t i = 0; i < timers_n; ++i) lib.timers[i].start(nanoseconds(in.short_ns[i]));
        clock.advance(std::chrono::milliseconds(2));
        lib.queue.run_due();
    };
    round();
    lib.fired = 0;
    std::size_t rounds = 0;
    for (auto _ : state) {
        round();
        ++rounds;
    }
    if (lib.fired != rounds * timers_n) fail("library: not every timer fired");
}

// The time as a loop caches it: read once per pass, reused by every read.
struct cached_time {
    sockdispatch::clock_source& clock;
    bool stale = true;
    time_point value{};

    time_point now() {
        if (stale) {
            value = clock.now();
            stale = false;
        }
        return value;
    }
};

struct idle_connection {
    time_point last_activity{};
    timer deadline;
    std::size_t* expired;

    idle_connection(timer_queue& q, cached_time& time, std::size_t* expired_count)
        : deadline(q, [this, &time] { recheck(time.now()); }), expired(expired_count) {}
    // Fired: either the connection really was idle, or it was read since and
    // the deadline moves to its last activity plus the timeout.
    void recheck(time_point now) {
        if (now >= last_activity + idle_timeout) ++*expired;
        deadline.start_at(last_activity + idle_timeout);
    }
};

struct library_connections {
    manual_clock clock;
    timer_queue queue{clock};
    cached_time time{clock};
    std::deque<idle_connection> conns;
    std::size_t expired = 0;

    library_connections() {
        for (std::size_t i = 0; i < live_n; ++i) {
            conns.emplace_back(queue, time, &expired);
            conns.back().last_activity = time.now();
            conns.back().deadline.start_at(time.now() + idle_timeout);
        }
    }
    // One pass of the loop: the time moves on, the due timers run.
    void next_pass() {
        clock.advance(sim_per_read * reads_per_batch);
        time.stale = true;
        queue.run_due();
    }
};

void library_refresh_lazy(benchmark::State& state) {
    const inputs& in = input();
    library_connections lib;
    read_cursor next{in.reads};
    for (auto _ : state) {
        for (std::size_t j = 0; j < reads_per_batch; ++j) lib.conns[next()].last_activity = lib.time.now();
        lib.next_pass();
    }
    if (lib.expired != 0) fail("library: an active connection expired");
}

void library_refresh_rearm(benchmark::State& state) {
    const inputs& in = input();
    library_connections lib;
    read_cursor next{in.reads};
    for (auto _ : state) {
        for (std::size_t j = 0; j < reads_per_batch; ++j) {
            idle_connection& c = lib.conns[next()];
            c.last_activity = lib.time.now();
            c.deadline.start_at(c.last_activity + idle_timeout);
        }
        lib.next_pass();
    }
    if (lib.expired != 0) fail("library: an active connection expired");
}

// ---- libevent ----

#ifdef TIMER_BENCH_LIBEVENT

void count_fired(evutil_socket_t, short, void* arg) { ++*static_cast<std::size_t*>(arg); }

timeval to_timeval(std::int64_t us) {
    return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

struct libevent_timers {
    event_base* base = event_base_new();
    std::vector<event*> events;
    std::size_t fired = 0;

    explicit libevent_timers(std::size_t n) {
        if (base == nullptr) fail("event_base_new");
        events.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            event* ev = evtimer_new(base, count_fired, &fired);
            if (ev == nullptr) fail("evtimer_new");
            events.push_back(ev);
        }
    }
    ~libevent_timers() {
        for (event* ev : events) event_free(ev);
        event_base_free(base);
    }
    libevent_timers(const libevent_timers&) = delete;
    libevent_timers& operator=(const libevent_timers&) = delete;
};

void libevent_schedule_cancel(benchmark::State& state) {
    const inputs& in = input();
    libevent_timers ev(timers_n);
    std::vector<timeval> delays;
    for (std::int64_t us : in.delay_us) delays.push_back(to_timeval(us));
    auto round = [&] {
        for (std::size_t i = 0; i < timers_n; ++i) evtimer_add(ev.events[i], &delays[i]);
        for (std::size_t i : in.order) evtimer_del(ev.events[i]);
    };
    round();
    for (auto _ : state) round();
}

void sleep_ms(long ms) {
    timespec ts{0, ms * 1'000'000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// libevent's clock outside its loop is CLOCK_MONOTONIC_COARSE, a tick (up
// to 4 ms) behind, so waiting out 0..1 ms delays takes a few ms more.
constexpr long past_dues_ms = 6;

void libevent_schedule_fire(benchmark::State& state) {
    const inputs& in = input();
    libevent_timers ev(timers_n);
    // libevent's timeval has microseconds: the same 0..1 ms spread, coarser.
    std::vector<timeval> delays;
    for (std::int64_t ns : in.short_ns) delays.push_back(to_timeval(ns / 1000));
    auto schedule_all = [&] {
        for (std::size_t i = 0; i < timers_n; ++i) evtimer_add(ev.events[i], &delays[i]);
    };
    // Every timer is due by the first pass; a lagging tick gets a few more
    // passes, each after a wait that is not timed.
    auto fire_all = [&](std::size_t target) {
        for (int k = 0; k < 100; ++k) {
            event_base_loop(ev.base, EVLOOP_NONBLOCK);
            if (ev.fired >= target) break;
            state.PauseTiming();
            sleep_ms(1);
            state.ResumeTiming();
        }
        if (ev.fired != target) fail("libevent: not every timer fired");
    };
    schedule_all();
    sleep_ms(past_dues_ms);
    fire_all(timers_n);
    ev.fired = 0;
    for (auto _ : state) {
        schedule_all();
        state.PauseTiming();
        sleep_ms(past_dues_ms);
        state.ResumeTiming();
        fire_all(ev.fired + timers_n);
    }
}

// The reads happen in a callback of libevent's loop, as a server's would,
// so evtimer_add reads the loop's cached time.
struct libevent_connections {
    libevent_timers timers{live_n};
    event* reader = nullptr;
    read_cursor next{input().reads};
    timeval timeout = to_timeval(10'000'000);  // never reached while reads go on

    libevent_connections() {
        reader = event_new(timers.base, -1, 0, read_batch, this);
        if (reader == nullptr) fail("event_new");
        for (event* ev : timers.events) evtimer_add(ev, &timeout);
    }
    ~libevent_connections() { event_free(reader); }
    libevent_connections(const libevent_connections&) = delete;
    libevent_connections& operator=(const libevent_connections&) = delete;

    static void read_batch(evutil_socket_t, short, void* arg) {
        auto& self = *static_cast<libevent_connections*>(arg);
        for (std::size_t j = 0; j < reads_per_batch; ++j)
            evtimer_add(self.timers.events[self.next()], &self.timeout);
    }
    void pass() {
        event_active(reader, EV_READ, 0);
        event_base_loop(timers.base, EVLOOP_NONBLOCK);
    }
};

void libevent_refresh(benchmark::State& state) {
    libevent_connections ev;
    for (auto _ : state) ev.pass();
    if (ev.timers.fired != 0) fail("libevent: an active connection expired");
}

#endif  // TIMER_BENCH_LIBEVENT

// ---- the summary ----

struct row {
    const char* key;
    const char* library;
    const char* libevent;
};
const row rows[] = {
    {"schedule_cancel", "library/schedule_cancel", "libevent/schedule_cancel"},
    {"schedule_fire", "library/schedule_fire", "libevent/schedule_fire"},
    {"refresh", "library/refresh_lazy", "libevent/refresh_rearm"},
    {"rearm", "library/refresh_rearm", "libevent/refresh_rearm"},
};

class summary_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.function_name;
            ns_[name] = r.GetAdjustedRealTime() / ops_per_iteration()[name];
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nsummary: ns per operation (real time); ratio = library / libevent; n=%zu live=%zu\n",
                    timers_n, live_n);
        std::printf("%-16s %10s %10s %8s\n", "row", "library", "libevent", "ratio");
        for (const row& r : rows) {
            if (!ns_.count(r.library)) continue;
            const double lib = ns_[r.library];
            if (ns_.count(r.libevent)) {
                const double ev = ns_[r.libevent];
                std::printf("%-16s %10.2f %10.2f %8.3f\n", r.key, lib, ev, lib / ev);
            } else {
                std::printf("%-16s %10.2f %10s %8s\n", r.key, lib, "-", "-");
            }
        }
    }

private:
    std::map<std::string, double> ns_;
};

void add(const char* name, void (*fn)(benchmark::State&), double ops) {
    ops_per_iteration()[name] = ops;
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kNanosecond);
}

bool take(const char* arg, const char* name, std::size_t& value) {
    const std::size_t len = std::strlen(name);
    if (std::strncmp(arg, name, len) != 0 || arg[len] != '=') return false;
    value = std::strtoull(arg + len + 1, nullptr, 10);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) take(argv[i], "--n", timers_n) || take(argv[i], "--live", live_n);
    if (timers_n == 0 || live_n == 0) fail("--n and --live must be positive");
    const double n = static_cast<double>(timers_n);
    add("library/schedule_cancel", library_schedule_cancel, n);
    add("library/schedule_fire", library_schedule_fire, n);
    add("library/refresh_lazy", library_refresh_lazy, reads_per_batch);
    add("library/refresh_rearm", library_refresh_rearm, reads_per_batch);
#ifdef TIMER_BENCH_LIBEVENT
    add("libevent/schedule_cancel", libevent_schedule_cancel, n);
    add("libevent/schedule_fire", libevent_schedule_fire, n);
    add("libevent/refresh_rearm", libevent_refresh, reads_per_batch);
#endif
    benchmark::Initialize(&argc, argv);
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
