// sockdispatch-demo: an echo server and a crowd of clients in one process
// and one loop. Every client connects (the connection is still in progress
// when connect returns), sends messages of varied sizes, some larger than a
// socket buffer, and checks every byte that comes back.
//
//   sockdispatch-demo [--clients N] [--messages N] [--seed N] [--timeout SECONDS]
//                     [--port N] [--tls] [--verbose]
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
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "common/lifecycle.h"
#include "common/options.h"
#include "echo/echo_server.h"
#include "sockdispatch/diagnostics.h"
#include "sockdispatch/host.h"
#if SOCKDISPATCH_EXAMPLES_TLS
#include "sockdispatch/tls.h"
#endif

namespace {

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

    bool wanted() const { return out_ != nullptr; }
    // At most ten times a second.
    bool due() const { return out_ != nullptr && seconds_since(last_) >= 0.1; }

    void show(unsigned long passes, unsigned long running, long clients, unsigned long long bytes) {
        std::fprintf(out_, "\rpasses %lu  %lu of %ld clients running  echoed %.1f MB\033[K", passes, running,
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

// One client: connects (usually still in progress when connect returns),
// sends each message as room allows and checks every byte that comes back.
class echo_client : public sockdispatch::connection {
public:
    echo_client(sockdispatch::event_loop& loop, const sockdispatch::connection_options& options,
                unsigned index, std::uint64_t seed, unsigned long messages, demo_stats& stats)
        : connection(loop, options),
          index_(index),
          sizes_(seed ^ (0x5851f42d4c957f2dULL * (index + 1))),
          to_send_(seed + 0x2545f4914f6cdd1dULL * (index + 1)),
          expected_(seed + 0x2545f4914f6cdd1dULL * (index + 1)),
          messages_left_(messages),
          stats_(stats) {}

    bool done() const { return done_ || failed_; }

protected:
    void on_connected() override { next_message(); }
    void on_drained() override { send_some(); }
    void on_data() override;
    void on_closed(sockdispatch::close_reason reason, int error) override;

private:
    void next_message() {
        if (messages_left_ == 0) {
            done_ = true;
            ++stats_.finished;
            close_after_send();  // over TLS that says goodbye with close_notify
            return;
        }
        --messages_left_;
        send_left_ = verify_left_ = message_size(sizes_);
        send_some();
    }

    // Queues the message's next bytes as room allows; what is queued goes
    // out as the socket takes it, and on_drained brings the rest.
    void send_some() {
        char block[4096];
        while (send_left_ > 0 && output_room() > 0) {
            std::size_t n = send_left_ < sizeof block ? send_left_ : sizeof block;
            if (n > output_room()) n = output_room();
            to_send_.fill(block, n);
            if (!write(block, n)) return;
            send_left_ -= n;
        }
    }

    void fail(const std::string& why) {
        if (failed_ || done_) return;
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
    bool done_ = false;
    bool failed_ = false;
    demo_stats& stats_;
};

void echo_client::on_data() {
    static char want[chunk];
    const std::string_view got = input();
    if (got.size() > verify_left_) {
        fail("more bytes came back than were sent");
        close_now();
        return;
    }
    for (std::size_t at = 0; at < got.size(); at += chunk) {
        const std::size_t n = got.size() - at < chunk ? got.size() - at : chunk;
        expected_.fill(want, n);
        if (std::memcmp(got.data() + at, want, n) != 0) {
            fail("a byte came back changed");
            close_now();
            return;
        }
    }
    verify_left_ -= got.size();
    stats_.bytes_verified += got.size();
    consume(got.size());
    if (verify_left_ == 0) {
        ++stats_.messages;
        next_message();
    }
}

void echo_client::on_closed(sockdispatch::close_reason reason, int error) {
    using sockdispatch::close_reason;
    stats_.partial_writes += partial_writes();
    if (done_) return;
    switch (reason) {
        case close_reason::refused:
        case close_reason::connect_failed:
            fail(std::string("connect: ") + std::strerror(error));
            break;
        case close_reason::end_of_stream:
            fail("the server closed the connection early");
            break;
        case close_reason::local:
            fail("closed");
            break;
        default:
            fail(error != 0 ? std::string(std::strerror(error))
                            : std::string(sockdispatch::to_string(reason)));
    }
}

// Two descriptors per client (its end and the server's) and a few more.
bool ensure_descriptors(long clients) {
    const rlim_t needed = static_cast<rlim_t>(2 * clients + 16);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    limit.rlim_cur = limit.rlim_max < needed ? limit.rlim_max : needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

// --tls: a certificate for localhost made in memory, the server's context
// on it, and clients that trust only it and check the name.
class demo_tls {
public:
#if SOCKDISPATCH_EXAMPLES_TLS
    bool make(std::string& error) {
        sockdispatch::pem_certificate pem;
        if (!sockdispatch::make_self_signed_certificate({"localhost", "127.0.0.1"}, pem, error, 1))
            return false;
        server_ = sockdispatch::tls_context::server_from_pem(pem.certificate, pem.private_key, {}, error);
        if (!server_) return false;
        sockdispatch::tls_client_options options;
        options.trust_system_store = false;
        options.trusted_ca_pem = pem.certificate;
        client_ = sockdispatch::tls_context::client(options, error);
        return static_cast<bool>(client_);
    }
    std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)> server_wrapper() const {
        if (!server_) return {};
        return [context = server_](sockdispatch::listener::factory make) {
            return sockdispatch::over_tls(context, std::move(make));
        };
    }
    bool client_side(sockdispatch::connection& c) const {
        return !client_ || sockdispatch::use_tls(c, client_, "localhost");
    }

private:
    sockdispatch::tls_context server_;
    sockdispatch::tls_context client_;
#else
    bool make(std::string& error) {
        error = "this build has no TLS (OpenSSL 3 was not found, or SOCKDISPATCH_TLS is off)";
        return false;
    }
    std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)> server_wrapper() const {
        return {};
    }
    bool client_side(sockdispatch::connection&) const { return true; }
#endif
};

int usage() {
    std::fprintf(
        stderr,
        "usage: sockdispatch-demo [--clients N] [--messages N] [--seed N] [--timeout SECONDS] [--port N] "
        "[--tls] [--verbose]\n"
        "  --clients N        concurrent connections, 1..500 (default 200)\n"
        "  --messages N       messages per connection (default 100)\n"
        "  --seed N           seed of the message sizes and contents (default 1)\n"
        "  --timeout SECONDS  fail if not done by then (default 60)\n"
        "  --port N           use the echo server on 127.0.0.1:N instead of one in this process\n"
        "  --tls              over TLS, with a throw-away certificate made in memory (not with --port)\n"
        "  --verbose          also print the module's lifecycle lines, two or three per connection\n"
        "  --engine NAME      how the loop waits: epoll (default, or $SOCKDISPATCH_ENGINE) or select\n");
    return 2;
}

}  // namespace

// The layer's lines, and the module's through the examples' srv_dbgprintf
// (its lifecycle lines only with --verbose): the progress line goes first.
void clear_progress_then_stderr(void*, const char* line, std::size_t length) {
    if (progress != nullptr) progress->clear();
    sockdispatch::stderr_log_sink(nullptr, line, length);
}

// No per-pass trace in the demo.
void srv_internal_dbgprintf(const char*, ...) {}

int main(int argc, char** argv) {
    long clients = 200;
    long messages = 100;
    long seed = 1;
    double timeout = 60;
    long port = 0;  // 0: start our own server
    bool tls = false;
    bool verbose = false;
    sockdispatch::engine engine = sockdispatch::engine::epoll;
    if (!examples::engine_named(examples::default_engine_name(), engine)) return usage();
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--tls") == 0) {
            tls = true;
            continue;
        }
        if (std::strcmp(arg, "--verbose") == 0) {
            verbose = true;
            continue;
        }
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
        } else if (std::strcmp(arg, "--engine") == 0) {
            ok = value != nullptr && examples::engine_named(value, engine);
        }
        if (!ok) return usage();
        ++i;
    }
    if (tls && port != 0) return usage();
    examples::show_lifecycle_lines(verbose);
    sockdispatch::set_log_sink(clear_progress_then_stderr);
    if (!ensure_descriptors(clients)) {
        std::fprintf(stderr, "sockdispatch-demo: cannot open %ld descriptors\n", 2 * clients + 16);
        return 1;
    }

    sockdispatch::event_loop loop(engine);
    loop.stop_on_signals();
    progress_line line;
    progress = &line;

    std::string error;
    demo_tls secure;
    if (tls && !secure.make(error)) {
        std::fprintf(stderr, "sockdispatch-demo: %s\n", error.c_str());
        return 1;
    }
    examples::echo_server server(loop, {}, false, secure.server_wrapper());
    if (port == 0) {
        if (!server.start("127.0.0.1", 0, error)) {
            std::fprintf(stderr, "sockdispatch-demo: %s\n", error.c_str());
            return 1;
        }
        port = server.port();
    }

    // Small, fixed buffers (the system would grow them to megabytes on
    // loopback): the larger messages then cannot go in one send, and both
    // sides meet partial writes.
    sockdispatch::connection_options client_options;
    client_options.input_capacity = chunk;
    client_options.output_capacity = chunk;
    client_options.high_watermark = chunk;  // reading makes no output here: never stop it
    client_options.send_buffer = socket_buffer;
    client_options.receive_buffer = socket_buffer;

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    demo_stats stats;
    for (long i = 0; i < clients; ++i) {
        auto& client = loop.make<echo_client>(loop, client_options, static_cast<unsigned>(i),
                                              static_cast<std::uint64_t>(seed),
                                              static_cast<unsigned long>(messages), stats);
        if (!secure.client_side(client) || !client.connect_to("127.0.0.1", static_cast<int>(port))) {
            std::fprintf(stderr, "sockdispatch-demo: socket: %s\n", std::strerror(errno));
            return 1;
        }
    }

    bool timed_out = false;
    sockdispatch::timer deadline(loop.timers(), [&] { timed_out = true; });
    deadline.start(sockdispatch::nanoseconds(static_cast<long long>(timeout * 1e9)));
    sockdispatch::timer redraw(loop.timers(), [] {});
    const unsigned long everyone = static_cast<unsigned long>(clients);
    const auto running = [&] { return everyone - stats.finished - stats.failed; };
    unsigned long passes = 0;
    for (;;) {
        if (running() == 0 && server.open_connections() == 0) break;
        if (timed_out || sockdispatch::event_loop::stop_signal_received()) break;
        // The progress line's timer only keeps the loop from waiting past its next redraw.
        if (line.wanted() && !redraw.pending()) redraw.start(std::chrono::milliseconds(100));
        loop.run_once();
        ++passes;
        if (line.due()) line.show(passes, running(), clients, stats.bytes_verified);
    }
    const bool interrupted = !timed_out && sockdispatch::event_loop::stop_signal_received();
    const double elapsed = seconds_since(start);
    line.clear();
    progress = nullptr;
    deadline.cancel();
    redraw.cancel();

    server.stop();
    loop.close_all();

    std::printf(
        "sockdispatch-demo: %ld connections, %lu messages, %llu bytes verified, %lu passes, %.2f s, %.1f "
        "MB/s "
        "(%lu partial writes, seed %ld)\n",
        clients, stats.messages, stats.bytes_verified, passes, elapsed,
        elapsed > 0 ? static_cast<double>(stats.bytes_verified) / 1e6 / elapsed : 0.0,
        stats.partial_writes + server.stats().partial_writes, seed);
    std::fflush(stdout);

    const unsigned long unfinished = everyone - stats.finished;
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
