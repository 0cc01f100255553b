// Cost of one pass with N registered channels, against the same work done by
// hand over the same descriptors and against a bare select.
//
// Usage: pass_bench [benchmark flags]
//        pass_bench --callgrind=library|baseline --case=idle|ready|one --n=N --passes=P
// The second form runs P passes inside measured_passes, for
// `valgrind --tool=callgrind --toggle-collect='*measured_passes*'`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "baseline_handler.h"
#include "sockdispatch/dispatcher.h"

namespace {

// Size 1000 puts the peers at 1100 to 2099. The lower numbers stay free for the keys, which
// socketpair takes from the lowest unused ones.
constexpr int peer_base = 1100;  // peers live above the keys' range
const int sizes[] = {1, 16, 64, 256, 1000};

enum class load { idle, ready, one };
const char* load_name(load l) { return l == load::idle ? "idle" : l == load::ready ? "ready" : "one"; }

void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) fail("getrlimit");
    // dup2 refuses a target at or above the soft limit, and the largest size needs descriptor
    // 2099. The soft limit is raised no further than the hard one, so with a low hard limit the
    // run ends later, in dup2.
    const rlim_t want = 4096;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = lim.rlim_max < want ? lim.rlim_max : want;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail("setrlimit");
    }
}

// N socketpairs: the keys stay low, each peer is moved above 1024.
struct pairs {
    std::vector<int> keys;
    std::vector<int> peers;

    explicit pairs(int n) {
        for (int i = 0; i < n; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) fail("socketpair");
            const int peer = peer_base + i;
            // The copy shares the open socket, so it stays nonblocking. Closing the low original
            // afterwards frees its number for a later key; otherwise 1000 pairs would use up about
            // 2000 low numbers.
            if (dup2(sv[1], peer) != peer) fail("dup2");
            ::close(sv[1]);
            // FD_SET on a number of FD_SETSIZE or more would write outside the set.
            if (sv[0] >= FD_SETSIZE) fail("key above the fd_set");
            keys.push_back(sv[0]);
            peers.push_back(peer);
        }
    }
    ~pairs() {
        for (int fd : keys) ::close(fd);
        for (int fd : peers) ::close(fd);
    }
    pairs(const pairs&) = delete;
    pairs& operator=(const pairs&) = delete;

    // Makes the chosen keys readable with one byte each.
    void feed(load l) const {
        static const char byte = 'x';
        if (l == load::ready) {
            for (int fd : peers)
                if (::write(fd, &byte, 1) != 1) fail("write");
        } else if (l == load::one) {
            // The last peer belongs to the last key made, so a scan in key order meets the ready
            // one at the very end. There must be at least one pair.
            if (::write(peers.back(), &byte, 1) != 1) fail("write");
        }
    }
};

// ---- the library ----

class bench_channel : public dispatcher {
public:
    bool readable() override { return true; }
    void handle_read() override {
        char c;
        // feed writes one byte per ready key and this takes it back, so nothing piles up between
        // passes. A read event without a byte would falsify the measurement, hence the abort.
        if (::read(fileno, &c, 1) != 1) std::abort();
    }
};

// The member order matters: fds is built first, so the keys exist when the channels take them, and
// it is destroyed last, so the descriptors are closed after the channels are gone.
struct library_run {
    pairs fds;
    std::vector<bench_channel> channels;

    // The vector gets its full size at once and never grows. dispatcher::channels holds pointers
    // to these elements, which a reallocation would leave dangling.
    explicit library_run(int n) : fds(n), channels(static_cast<std::size_t>(n)) {
        for (int i = 0; i < n; ++i) channels[static_cast<std::size_t>(i)].set_fileno(fds.keys[i], true);
    }
    ~library_run() {
        // Runs before the members are destroyed, so no entry is left pointing to a dead channel
        // when the next run starts.
        for (int fd : fds.keys) dispatcher::channels.erase(fd);
    }
    void pass(load l) {
        // The feeding writes are timed too. All three kinds of run make the same ones, so they
        // cancel out in library minus bare.
        fds.feed(l);
        timeval zero{0, 0};
        dispatcher::poll(&zero);
    }
};

// ---- the same work by hand ----

struct baseline_run {
    // The run owns h and deletes it in its destructor, which is why copying a run is disabled.
    struct entry {
        int fd;
        handler* h;
    };
    pairs fds;
    std::vector<entry> table;  // ascending descriptor order

    explicit baseline_run(int n) : fds(n) {
        for (int fd : fds.keys) table.push_back({fd, make_reading_handler(fd)});
    }
    ~baseline_run() {
        for (const entry& e : table) delete e.h;
    }
    baseline_run(const baseline_run&) = delete;
    baseline_run& operator=(const baseline_run&) = delete;
    void pass(load l) {
        fds.feed(l);
        fd_set readers;
        fd_set writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int count = 0;
        // count adds up interests, not descriptors: an entry wanting both directions would add
        // two. That matches select, which also counts a descriptor once per set.
        for (const entry& e : table) {
            if (e.h->wants_read()) {
                FD_SET(e.fd, &readers);
                ++count;
            }
            if (e.h->wants_write()) {
                FD_SET(e.fd, &writers);
                ++count;
            }
        }
        if (count == 0) return;
        timeval zero{0, 0};
        // From here count is the number of ready bits still to be handled. The zero timeout makes
        // select return at once, and a failure gives -1, which skips the loop below.
        count = ::select(FD_SETSIZE, &readers, &writers, nullptr, &zero);
        // Stops once every ready bit is handled. With 16 entries, idle visits none, while one
        // visits all 16 because only the last is ready.
        for (auto it = table.begin(); it != table.end() && count > 0; ++it) {
            if (FD_ISSET(it->fd, &readers)) {
                --count;
                it->h->on_read();
            }
            if (FD_ISSET(it->fd, &writers)) {
                --count;
                it->h->on_write();
            }
        }
    }
};

// ---- select alone: sets copied from a prepared pair, the bytes read back ----

struct bare_run {
    pairs fds;
    fd_set prepared;

    explicit bare_run(int n) : fds(n) {
        FD_ZERO(&prepared);
        for (int fd : fds.keys) FD_SET(fd, &prepared);
    }
    void pass(load l) {
        fds.feed(l);
        // select overwrites its sets with the result, so each pass works on a copy and prepared
        // keeps the full key set.
        fd_set readers = prepared;
        timeval zero{0, 0};
        int count = ::select(FD_SETSIZE, &readers, nullptr, nullptr, &zero);
        for (int fd : fds.keys) {
            if (count <= 0) break;
            if (FD_ISSET(fd, &readers)) {
                --count;
                char c;
                if (::read(fd, &c, 1) != 1) std::abort();
            }
        }
    }
};

template <class Run>
void run_benchmark(benchmark::State& state, load l) {
    // Building and destroying the run happens outside the timed loop, so only the passes count.
    Run run(static_cast<int>(state.range(0)));
    for (auto _ : state) run.pass(l);
}

// ---- ratios printed after the run ----

double slope(const std::vector<std::pair<double, double>>& points) {
    // Least squares fit of y over x. For (1,5), (2,7), (3,9) the sums are 6, 21, 14 and 46, d is
    // 3*14 - 6*6 = 6, and the slope is (3*46 - 6*21) / 6 = 2.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& p : points) {
        sx += p.first;
        sy += p.second;
        sxx += p.first * p.first;
        sxy += p.first * p.second;
    }
    const double n = static_cast<double>(points.size());
    const double d = n * sxx - sx * sx;
    // d is 0 when there are no points or all share one x, where no line is defined.
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// Leaves the normal console output in place and records one time per benchmark and size on the
// side; Finalize turns these into the comparison table once all runs are reported.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions the median stands for the benchmark.
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // Keys look like "library/idle" and then "16", the same strings Finalize builds. A
            // later result for the same key replaces the earlier one, so a median reported after
            // its repetitions wins.
            times_[r.run_name.function_name][r.run_name.args] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nsummary: ns per pass; ratio = library / baseline; own = library - bare select\n");
        std::printf("%-6s %6s %12s %12s %12s %8s %12s\n", "case", "N", "library", "baseline", "bare", "ratio",
                    "own/chan");
        for (load l : {load::idle, load::ready, load::one}) {
            const std::string c = load_name(l);
            auto& lib = times_["library/" + c];
            auto& base = times_["baseline/" + c];
            auto& bare = times_["bare/" + c];
            std::vector<std::pair<double, double>> own;
            for (int n : sizes) {
                const std::string a = std::to_string(n);
                // A benchmark filter can leave sizes out; a row needs both the library and the
                // baseline time.
                if (!lib.count(a) || !base.count(a)) continue;
                // Without a bare time the row still prints, with 0 subtracted, but it is kept out
                // of the slope. With library 900, bare 500 and N 16, own/chan is 400 / 16 = 25.00.
                const double b = bare.count(a) ? bare[a] : 0;
                std::printf("%-6s %6d %12.1f %12.1f %12.1f %8.3f %12.2f\n", c.c_str(), n, lib[a], base[a], b,
                            lib[a] / base[a], (lib[a] - b) / n);
                if (bare.count(a)) own.emplace_back(n, lib[a] - b);
            }
            if (own.size() >= 2)
                std::printf("%-6s slope of (library - bare) over N: %.2f ns per channel per pass\n",
                            c.c_str(), slope(own));
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times_;
};

// ---- callgrind mode ----

template <class Run>
__attribute__((noinline)) void measured_passes(Run& run, load l, long passes) {
    for (long i = 0; i < passes; ++i) run.pass(l);
}

int callgrind_mode(const std::string& which, load l, int n, long passes) {
    if (which == "library") {
        library_run run(n);
        // This pass runs outside measured_passes, so first-time costs such as allocations stay out
        // of the collected counts. measured_passes is noinline to remain a function that callgrind
        // can match by name.
        run.pass(l);  // warm
        measured_passes(run, l, passes);
    } else if (which == "baseline") {
        baseline_run run(n);
        run.pass(l);
        measured_passes(run, l, passes);
    } else if (which == "bare") {
        bare_run run(n);
        run.pass(l);
        measured_passes(run, l, passes);
    } else {
        std::fprintf(stderr, "unknown --callgrind=%s\n", which.c_str());
        return 2;
    }
    return 0;
}

// Accepts only the exact name followed by '=': "--n=64" gives "64", while "--name=64" fails
// because 'a' follows "--n". On a mismatch value is untouched, so defaults survive.
bool take(const char* arg, const char* name, std::string& value) {
    const std::size_t len = std::strlen(name);
    if (std::strncmp(arg, name, len) != 0 || arg[len] != '=') return false;
    value = arg + len + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    raise_descriptor_limit();
    std::string which, kase = "idle", n = "16", passes = "1000";
    for (int i = 1; i < argc; ++i) {
        // The chain stops at the first option that matches. Other arguments are passed over here
        // and stay in argv for benchmark::Initialize.
        take(argv[i], "--callgrind", which) || take(argv[i], "--case", kase) || take(argv[i], "--n", n) ||
            take(argv[i], "--passes", passes);
    }
    if (!which.empty()) {
        // Any other case name, including a misspelt one, runs as idle.
        const load l = kase == "ready" ? load::ready : kase == "one" ? load::one : load::idle;
        return callgrind_mode(which, l, std::atoi(n.c_str()), std::atol(passes.c_str()));
    }

    for (load l : {load::idle, load::ready, load::one}) {
        const std::string c = load_name(l);
        // The registered names must keep the form "library/" plus the load name, since the summary
        // looks its times up by them.
        auto* lib = benchmark::RegisterBenchmark(("library/" + c).c_str(), run_benchmark<library_run>, l);
        auto* base = benchmark::RegisterBenchmark(("baseline/" + c).c_str(), run_benchmark<baseline_run>, l);
        auto* bare = benchmark::RegisterBenchmark(("bare/" + c).c_str(), run_benchmark<bare_run>, l);
        for (int s : sizes) {
            lib->Arg(s);
            base->Arg(s);
            bare->Arg(s);
        }
    }
    benchmark::Initialize(&argc, argv);
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
