// sockdispatch-demo: an echo server and a crowd of clients in one process
// and one loop. Every client connects (the connection is still in progress
// when connect returns), sends messages of varied sizes, some larger than a
// socket buffer, and checks every byte that comes back.
//
//   sockdispatch-demo [--clients N] [--messages N] [--seed N] [--timeout SECONDS]
//                     [--port N]
//
// With --port the crowd goes to an echo server already listening on
// 127.0.0.1:N (sockdispatch-echo, say) instead of one in this process.
// Exit status 0 only if every byte came back as sent within the timeout.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/byte_queue.h"
#include "common/host.h"
#include "echo/echo_server.h"
#include "sockdispatch/diagnostics.h"
#include "sockdispatch/dispatcher.h"

namespace {

using examples::byte_queue;

constexpr std::size_t chunk = 64 * 1024;
constexpr int socket_buffer = 32 * 1024;

// splitmix64: small, fast, and the same sequence on every platform.
class prng {
public:
    explicit prng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// An endless stream of pseudo-random bytes. Two streams with the same seed
// give the same bytes however the reads are cut: one makes what a client
// sends, the other what it expects back, so nothing sent is stored.
class byte_stream {
public:
    explicit byte_stream(std::uint64_t seed) : rng_(seed) {}
    void fill(char* p, std::size_t n) {
        while (n > 0 && left_ > 0) take_byte(p, n);
        for (; n >= 8; p += 8, n -= 8) {
            const std::uint64_t w = rng_.next();
            for (int k = 0; k < 8; ++k) p[k] = static_cast<char>(w >> (8 * k));
        }
        while (n > 0) take_byte(p, n);
    }

private:
    void take_byte(char*& p, std::size_t& n) {
        if (left_ == 0) {
            word_ = rng_.next();
            left_ = 8;
        }
        *p++ = static_cast<char>(word_ >> (8 * (8 - left_)));
        --left_;
        --n;
    }

    prng rng_;
    std::uint64_t word_ = 0;
    int left_ = 0;
};

// Mostly small messages, some of a few socket buffers' worth.
std::size_t message_size(prng& rng) {
    const std::uint64_t r = rng.next();
    const unsigned kind = static_cast<unsigned>(r % 100);
    const std::uint64_t pick = r >> 8;
    if (kind < 70) return 1 + pick % 4096;
    if (kind < 95) return 4097 + pick % (60 * 1024);
    return 256 * 1024 + pick % (768 * 1024);
}

double seconds_since(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// ---- live progress, on a terminal only

class progress_line {
public:
    progress_line() {
        if (isatty(STDERR_FILENO)) {
            out_ = stderr;
        } else if (isatty(STDOUT_FILENO)) {
            out_ = stdout;
        }
        clock_gettime(CLOCK_MONOTONIC, &last_);
    }

    // At most ten times a second.
    bool due() const { return out_ != nullptr && seconds_since(last_) >= 0.1; }

    void show(unsigned long passes, std::size_t running, long clients, unsigned long long bytes) {
        std::fprintf(out_, "\rpasses %lu  %zu of %ld clients running  echoed %.1f MB\033[K", passes, running,
                     clients, static_cast<double>(bytes) / 1e6);
        std::fflush(out_);
        clock_gettime(CLOCK_MONOTONIC, &last_);
        shown_ = true;
    }

    void clear() {
        if (!shown_) return;
        std::fprintf(out_, "\r\033[K");
        std::fflush(out_);
        shown_ = false;
    }

private:
    std::FILE* out_ = nullptr;
    timespec last_{};
    bool shown_ = false;
};

progress_line* progress = nullptr;

// ---- the clients

struct demo_stats {
    unsigned long messages = 0;
    unsigned long long bytes_verified = 0;
    unsigned long partial_writes = 0;
    unsigned long finished = 0;
    unsigned long failed = 0;
    std::string first_failure;
};

class echo_client : public dispatcher {
public:
    echo_client(unsigned index, std::uint64_t seed, unsigned long messages, demo_stats& stats)
        : index_(index),
          sizes_(seed ^ (0x5851f42d4c957f2dULL * (index + 1))),
          to_send_(seed + 0x2545f4914f6cdd1dULL * (index + 1)),
          expected_(seed + 0x2545f4914f6cdd1dULL * (index + 1)),
          messages_left_(messages),
          out_(chunk),
          stats_(stats) {}

    // A non-blocking connect: usually still in progress when it returns.
    void start(const sockaddr* address, socklen_t length) {
        if (!create_socket(address->sa_family, SOCK_STREAM, 0)) {
            fail(std::string("socket: ") + std::strerror(errno));
            return;
        }
        // Small, fixed buffers (the system would grow them to megabytes on
        // loopback): the larger messages then cannot go in one send, and
        // both sides meet partial writes.
        const int size = socket_buffer;
        setsockopt(fileno, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fileno, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (connect(address, length) != 0) {
            fail(std::string("connect: ") + std::strerror(errno));
            close();
        }
    }

    bool readable() override { return !closed && connected; }
    // While connecting, writability is how the result arrives.
    bool writable() override { return !closed && (!connected || !out_.empty() || send_left_ > 0); }

    void handle_connect() override {
        // A connection that failed in progress also comes here: ask how it went.
        int err = 0;
        socklen_t length = sizeof err;
        if (getsockopt(fileno, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
        if (err != 0) {
            fail(std::string("connect: ") + std::strerror(err));
            close();
            return;
        }
        next_message();
    }

    void handle_write() override {
        if (closed) return;
        send_some();
    }

    void handle_read() override {
        static char got[chunk];
        static char want[chunk];
        if (closed) return;
        const int n = recv(got, sizeof got, 0);
        if (n <= 0) return;
        const auto count = static_cast<std::size_t>(n);
        if (count > verify_left_) {
            fail("more bytes came back than were sent");
            close();
            return;
        }
        expected_.fill(want, count);
        if (std::memcmp(got, want, count) != 0) {
            fail("a byte came back changed");
            close();
            return;
        }
        verify_left_ -= count;
        stats_.bytes_verified += count;
        if (verify_left_ == 0) {
            ++stats_.messages;
            next_message();
            if (!closed) send_some();
        }
    }

    void handle_close() override {
        if (!closed) return;  // a failure: handle_error has told, the module closes
        if (!done_) fail("the server closed the connection early");
        close();
    }

    void handle_error(int) override {
        const int err = errno;
        fail(std::strerror(err));
    }

private:
    void next_message() {
        if (messages_left_ == 0) {
            done_ = true;
            ++stats_.finished;
            close();
            return;
        }
        --messages_left_;
        send_left_ = verify_left_ = message_size(sizes_);
    }

    // Queues the message's next bytes as room allows and sends until the
    // socket takes no more.
    void send_some() {
        for (;;) {
            const std::size_t n = send_left_ < out_.room() ? send_left_ : out_.room();
            to_send_.fill(out_.space(), n);
            out_.commit(n);
            send_left_ -= n;
            if (out_.empty()) return;
            if (!examples::flush(*this, out_, &stats_.partial_writes)) return;
            if (!out_.empty()) return;
        }
    }

    void fail(const std::string& why) {
        if (failed_) return;
        failed_ = true;
        ++stats_.failed;
        if (stats_.first_failure.empty())
            stats_.first_failure = "client " + std::to_string(index_) + ": " + why;
    }

    unsigned index_;
    prng sizes_;
    byte_stream to_send_;
    byte_stream expected_;
    unsigned long messages_left_;
    std::size_t send_left_ = 0;    // bytes of this message not yet queued
    std::size_t verify_left_ = 0;  // bytes of this message not yet back
    byte_queue out_;
    bool done_ = false;
    bool failed_ = false;
    demo_stats& stats_;
};

// Two descriptors per client (its end and the server's) and a few more.
bool ensure_descriptors(long clients) {
    const rlim_t needed = static_cast<rlim_t>(2 * clients + 16);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    limit.rlim_cur = limit.rlim_max < needed ? limit.rlim_max : needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: sockdispatch-demo [--clients N] [--messages N] [--seed N] [--timeout SECONDS] [--port N]\n"
        "  --clients N        concurrent connections, 1..500 (default 200)\n"
        "  --messages N       messages per connection (default 100)\n"
        "  --seed N           seed of the message sizes and contents (default 1)\n"
        "  --timeout SECONDS  fail if not done by then (default 60)\n"
        "  --port N           use the echo server on 127.0.0.1:N instead of one in this process\n");
    return 2;
}

}  // namespace

// The lifecycle lines come by the thousand here and would drown the progress
// line; the others say something went wrong and are shown.
void srv_dbgprintf(const char* format, ...) {
    if (std::strcmp(format, "dispatcher::create_socket: new socket fd=%d\n") == 0 ||
        std::strcmp(format, "Fileno %d closed properly\n") == 0 ||
        std::strcmp(format, "Channel being deleted now\n") == 0)
        return;
    if (progress != nullptr) progress->clear();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// No per-pass trace in the demo.
void srv_internal_dbgprintf(const char*, ...) {}

int main(int argc, char** argv) {
    long clients = 200;
    long messages = 100;
    long seed = 1;
    double timeout = 60;
    long port = 0;  // 0: start our own server
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = false;
        if (std::strcmp(arg, "--clients") == 0) {
            ok = examples::parse_long(value, 1, 500, clients);
        } else if (std::strcmp(arg, "--messages") == 0) {
            ok = examples::parse_long(value, 1, 1000000, messages);
        } else if (std::strcmp(arg, "--seed") == 0) {
            ok = examples::parse_long(value, 0, 0x7fffffffL, seed);
        } else if (std::strcmp(arg, "--timeout") == 0) {
            ok = examples::parse_double(value, 0.001, 86400, timeout);
        } else if (std::strcmp(arg, "--port") == 0) {
            ok = examples::parse_long(value, 1, 65535, port);
        }
        if (!ok) return usage();
        ++i;
    }
    if (!ensure_descriptors(clients)) {
        std::fprintf(stderr, "sockdispatch-demo: cannot open %ld descriptors\n", 2 * clients + 16);
        return 1;
    }

    examples::install_signal_handlers();
    progress_line line;
    progress = &line;

    examples::echo_server server;
    std::string error;
    if (port == 0) {
        if (!server.start("127.0.0.1", 0, error)) {
            std::fprintf(stderr, "sockdispatch-demo: %s\n", error.c_str());
            return 1;
        }
        port = server.port();
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    examples::make_address("127.0.0.1", static_cast<int>(port), address, length);

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    demo_stats stats;
    examples::channel_pool crowd;
    for (long i = 0; i < clients; ++i) {
        crowd
            .add<echo_client>(static_cast<unsigned>(i), static_cast<std::uint64_t>(seed),
                              static_cast<unsigned long>(messages), stats)
            .start(reinterpret_cast<const sockaddr*>(&address), length);
    }

    unsigned long passes = 0;
    bool timed_out = false;
    bool interrupted = false;
    for (;;) {
        const bool crowd_done = stats.finished + stats.failed == static_cast<unsigned long>(clients);
        if (crowd_done && server.open_connections() == 0) break;
        if (seconds_since(start) >= timeout) {
            timed_out = true;
            break;
        }
        if (examples::stop_requested()) {
            interrupted = true;
            break;
        }
        timeval pass_timeout{0, 100 * 1000};  // select writes into it: a fresh one for every pass
        passes += static_cast<unsigned long>(dispatcher::loop1(&pass_timeout));
        server.after_pass();
        crowd.free_swept();
        // Clients as the user counts them, not descriptors: the server's ends of
        // the same connections are not counted again.
        if (line.due()) line.show(passes, crowd.open_count(), clients, stats.bytes_verified);
    }
    const double elapsed = seconds_since(start);
    line.clear();
    progress = nullptr;

    crowd.close_all();
    server.stop();
    crowd.free_swept();

    std::printf(
        "sockdispatch-demo: %ld connections, %lu messages, %llu bytes verified, %lu passes, %.2f s, %.1f "
        "MB/s "
        "(%lu partial writes, seed %ld)\n",
        clients, stats.messages, stats.bytes_verified, passes, elapsed,
        elapsed > 0 ? static_cast<double>(stats.bytes_verified) / 1e6 / elapsed : 0.0,
        stats.partial_writes + server.stats().partial_writes, seed);
    std::fflush(stdout);

    const unsigned long unfinished = static_cast<unsigned long>(clients) - stats.finished;
    if (unfinished == 0) return 0;
    if (timed_out) std::fprintf(stderr, "sockdispatch-demo: timed out after %.3g s\n", timeout);
    if (interrupted) std::fprintf(stderr, "sockdispatch-demo: interrupted\n");
    std::fprintf(stderr, "sockdispatch-demo: FAILED: %lu of %ld connections did not finish", unfinished,
                 clients);
    if (!stats.first_failure.empty())
        std::fprintf(stderr, " (first failure: %s)", stats.first_failure.c_str());
    std::fprintf(stderr, "\n");
    return 1;
}
