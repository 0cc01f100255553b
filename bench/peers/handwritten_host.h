// What the hand-written example servers shared before the host layer
// existed: a bounded byte queue, the owner of their dispatchers, a send
// loop, signals, addresses and a listener that survives running out of
// descriptors. Kept as it was, as the baseline the layer is measured
// against (bench/run layer); only gathered into one header.
#ifndef BENCH_HANDWRITTEN_HOST_H
#define BENCH_HANDWRITTEN_HOST_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sockdispatch/dispatcher.h"

namespace handwritten {

// A bounded FIFO of bytes: what a connection has read but not parsed, or
// has to send but the socket did not take yet. Its capacity is fixed, so a
// peer can never make a connection hold more than that.
class byte_queue {
public:
    // The storage is not initialised: pages are touched only as bytes arrive.
    explicit byte_queue(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

    bool empty() const { return begin_ == end_; }
    std::size_t size() const { return end_ - begin_; }
    std::size_t room() const { return capacity_ - size(); }

    const char* data() const { return data_.get() + begin_; }

    // Drops n bytes from the front, once they have been sent or parsed.
    void consume(std::size_t n) {
        begin_ += n < size() ? n : size();
        if (begin_ == end_) begin_ = end_ = 0;
    }

    // Free space at the back, at least room() bytes long, for a read or a
    // copy that is then made part of the queue with commit().
    char* space() {
        if (capacity_ - end_ < room()) {  // move the bytes to the front first
            std::memmove(data_.get(), data_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        return data_.get() + end_;
    }
    void commit(std::size_t n) { end_ += n < room() ? n : room(); }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// True while an entry of `channels` points to d.
inline bool registered(const dispatcher& d) {
    const auto it = dispatcher::channels.find(d.fileno);
    return it != dispatcher::channels.end() && it->second == &d;
}

// Owns the host's dispatchers. `channels` does not own them and may still
// point to a closed one until the next sweep, so a closed dispatcher is
// freed only once no entry refers to it any more.
class channel_pool {
public:
    channel_pool() = default;
    channel_pool(const channel_pool&) = delete;
    channel_pool& operator=(const channel_pool&) = delete;
    ~channel_pool() {
        close_all();
        dispatcher::delete_closed_channels();
    }

    template <class T, class... Args>
    T& add(Args&&... args) {
        items_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        return static_cast<T&>(*items_.back());
    }

    // Call after every pass.
    void free_swept() {
        items_.erase(
            std::remove_if(items_.begin(), items_.end(),
                           [](const std::unique_ptr<dispatcher>& d) { return d->closed && !registered(*d); }),
            items_.end());
    }
    // Closes every dispatcher that is still open; call outside a pass.
    void close_all() {
        for (auto& d : items_) {
            if (!d->closed) d->close();
        }
    }

private:
    std::vector<std::unique_ptr<dispatcher>> items_;
};

// Sends from the front of `out` until it is empty or the socket takes no
// more (`write_blocked`). MSG_NOSIGNAL: a reset peer gives EPIPE, not a
// signal. Returns false when a send failed and the module closed the
// channel; `*partial_writes` counts the sends that were cut short.
inline bool flush(dispatcher& d, byte_queue& out, unsigned long* partial_writes = nullptr) {
    while (!out.empty()) {
        const int n = d.send(out.data(), static_cast<unsigned int>(out.size()), MSG_NOSIGNAL);
        if (n < 0) return false;
        out.consume(static_cast<std::size_t>(n));
        if (d.write_blocked) {
            if (partial_writes != nullptr) ++*partial_writes;
            break;
        }
    }
    return true;
}

// True for the errors a peer causes by going away: no cause for a report.
inline bool peer_went_away(int err) { return err == ECONNRESET || err == EPIPE || err == ETIMEDOUT; }

inline volatile sig_atomic_t stop_flag = 0;

extern "C" inline void on_stop_signal(int) { stop_flag = 1; }

// SIGPIPE ignored, SIGINT and SIGTERM only set a flag (select returns with
// EINTR, and the host's loop looks at the flag after each pass).
inline void install_signal_handlers() {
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

inline bool stop_requested() { return stop_flag != 0; }

// "127.0.0.1" or "::1" with a port into a socket address.
inline bool make_address(const char* host, int port, sockaddr_storage& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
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

// "127.0.0.1:7007" or "[::1]:7007" for the local end of fd.
inline std::string local_endpoint(int fd) {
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

// "--name value" parsing: a whole decimal number within [low, high].
inline bool parse_long(const char* text, long low, long high, long& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    value = v;
    return true;
}

// The command line of a server, "[--port N] [--bind ADDR]". For anything
// else it prints a usage line and returns false.
struct server_options {
    const char* host = "127.0.0.1";
    int port = 0;
};

inline bool parse_server_options(int argc, char** argv, const char* program, server_options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long port = 0;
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

// Runs passes until SIGINT or SIGTERM, each with a fresh timeout (select
// writes into it), and calls after_pass after each.
inline void run_until_stopped(const std::function<void()>& after_pass) {
    while (!stop_requested()) {
        timeval timeout{0, 200 * 1000};  // select writes into it: a fresh one for every pass
        dispatcher::loop1(&timeout);
        after_pass();
    }
}

// A listening TCP channel. Each connection it accepts goes to a callback
// that adopts the descriptor.
class listener : public dispatcher {
public:
    // Receives each accepted descriptor, still blocking and not registered.
    using adopt_fn = std::function<void(int fd)>;

    explicit listener(adopt_fn adopt) : adopt_(std::move(adopt)), spare_(open_spare()) {}
    ~listener() override {
        if (spare_ >= 0) ::close(spare_);
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Socket, bind and listen on host:port (port 0: the system picks one).
    // On failure the channel is closed and `error` says why.
    bool open(const char* host, int port, std::string& error) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (!make_address(host, port, address, length)) {
            error = std::string("not an IPv4 or IPv6 address: ") + host;
            return false;
        }
        if (!create_socket(address.ss_family, SOCK_STREAM, 0)) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        const int on = 1;
        ::setsockopt(fileno, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const char* step = "bind";
        int result = bind(reinterpret_cast<const sockaddr*>(&address), length);
        if (result == 0) {
            step = "listen";
            result = listen(SOMAXCONN);
        }
        if (result != 0) {
            error = std::string(step) + " " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
            close();
            return false;
        }
        return true;
    }
    std::string endpoint() const { return local_endpoint(fileno); }

    // Connections dropped because the process was out of descriptors.
    unsigned long shed() const { return shed_; }

    bool readable() override { return !closed; }

    void handle_accept() override {
        for (int i = 0; i < accepts_per_event; ++i) {
            const int fd = accept(nullptr, nullptr);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return;
                if (err == EMFILE || err == ENFILE) {
                    if (!shed_one()) return;
                    continue;
                }
                // The connection went away before we took it, or a signal came.
                if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
                std::fprintf(stderr, "accept: %s\n", std::strerror(err));
                return;
            }
            if (fd >= FD_SETSIZE) {  // select could never watch it
                ::close(fd);
                ++shed_;
                continue;
            }
            adopt_(fd);
        }
    }

private:
    // Enough to empty a burst of connections without starving the other
    // channels of the pass.
    static constexpr int accepts_per_event = 64;

    static int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    // Accepts one connection and drops it; false if it cannot.
    bool shed_one() {
        if (spare_ < 0) spare_ = open_spare();
        if (spare_ < 0) {
            std::fprintf(stderr, "accept: out of descriptors, and no spare one to free\n");
            return false;
        }
        ::close(spare_);
        const int fd = ::accept(fileno, nullptr, nullptr);
        if (fd >= 0) {
            ::close(fd);
            ++shed_;
        }
        spare_ = open_spare();
        return true;
    }

    adopt_fn adopt_;
    // Held in reserve for the moment accept fails with EMFILE or ENFILE: a
    // listener with a pending connection stays readable, so it must take the
    // connection somehow or every pass returns at once.
    int spare_ = -1;
    unsigned long shed_ = 0;
};

}  // namespace handwritten

#endif
