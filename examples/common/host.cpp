/*
 * Drives dispatchers through repeated select passes until the signal handler has raised stop_flag,
 * with helpers that turn command line and address text into a socket address. Between passes the
 * pool frees what it owns, but only once dispatcher::channels, the table shared with the module,
 * has let go of it. The order is therefore close, sweep, free, and the pool's destructor keeps to
 * it too. flush moves queued bytes out through a dispatcher and leaves the rest queued when the
 * socket is full.
 */
#include "common/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace examples {

namespace {

// The handler can interrupt the loop at any point, so it touches nothing but this flag; volatile
// sig_atomic_t is a type the language lets a handler write.
volatile sig_atomic_t stop_flag = 0;

extern "C" void on_stop_signal(int) { stop_flag = 1; }

}  // namespace

channel_pool::~channel_pool() {
    close_all();
    // The vector is destroyed after this body, so the entries in `channels` must go first;
    // otherwise they would point to freed dispatchers.
    dispatcher::delete_closed_channels();
}

// A dispatcher closed since the last sweep still has its entry and stays here until a later call
// finds that entry gone.
void channel_pool::free_swept() {
    items_.erase(
        std::remove_if(items_.begin(), items_.end(),
                       [](const std::unique_ptr<dispatcher>& d) { return d->closed && !registered(*d); }),
        items_.end());
}

void channel_pool::close_all() {
    for (auto& d : items_) {
        if (!d->closed) d->close();
    }
}

std::size_t channel_pool::open_count() const {
    return static_cast<std::size_t>(std::count_if(
        items_.begin(), items_.end(), [](const std::unique_ptr<dispatcher>& d) { return !d->closed; }));
}

bool registered(const dispatcher& d) {
    const auto it = dispatcher::channels.find(d.fileno);
    // Finding the number is not enough: descriptor numbers are reused, so the entry may belong to
    // a newer dispatcher.
    return it != dispatcher::channels.end() && it->second == &d;
}

bool flush(dispatcher& d, byte_queue& out, unsigned long* partial_writes) {
    while (!out.empty()) {
        const int n = d.send(out.data(), static_cast<unsigned int>(out.size()), MSG_NOSIGNAL);
        if (n < 0) return false;
        out.consume(static_cast<std::size_t>(n));
        // With 100 bytes queued and 60 taken, 40 stay at the front for the next call, the count
        // rises by one and the result is still true.
        if (d.write_blocked) {
            if (partial_writes != nullptr) ++*partial_writes;
            break;
        }
    }
    return true;
}

bool peer_went_away(int err) { return err == ECONNRESET || err == EPIPE || err == ETIMEDOUT; }

void install_signal_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

bool make_address(const char* host, int port, sockaddr_storage& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    // A dotted quad never parses as IPv6, nor the reverse, so the order of the two attempts does
    // not matter. A host name fits neither and yields false.
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

std::string local_endpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

int local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

bool parse_server_options(int argc, char** argv, const char* program, server_options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long port = 0;
        // A missing or out-of-range value fails this test and drops through to the usage line, so
        // `--port 70000` ends like an unknown word.
        if (std::strcmp(argv[i], "--port") == 0 && parse_long(value, 0, 65535, port)) {
            options.port = static_cast<int>(port);
        } else if (std::strcmp(argv[i], "--bind") == 0 && value != nullptr) {
            options.host = value;
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--bind ADDR]\n", program);
            return false;
        }
        ++i;
    }
    return true;
}

void run_until_stopped(const std::function<void()>& after_pass) {
    while (!stop_requested()) {
        // The 0.2 seconds also bound how late a signal is noticed that lands between the flag test
        // and select, where it interrupts nothing.
        timeval timeout{0, 200 * 1000};  // select writes into it: a fresh one for every pass
        dispatcher::loop1(&timeout);
        after_pass();
    }
}

bool parse_long(const char* text, long low, long high, long& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    value = v;
    return true;
}

bool parse_double(const char* text, double low, double high, double& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // The negated form refuses NaN, which fails both comparisons; `v < low || v > high` would let
    // it through.
    if (errno != 0 || *end != '\0' || !(v >= low && v <= high)) return false;
    value = v;
    return true;
}

}  // namespace examples
