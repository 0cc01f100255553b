// A ping-pong load for an echo server on loopback: C connections, each
// sending a message of M bytes and waiting for all of it to come back
// before sending the next, for D seconds or until a cap of round trips.
//
//   echo_load PORT CONNECTIONS BYTES SECONDS [THREADS] [MAX_ROUND_TRIPS]
//
// Prints "round_trips N" and "seconds S" (the time the messages ran). The
// connections are spread over THREADS threads (default 4), each with its
// own epoll set. Exits 1 if a connection fails or the server stops
// answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

struct settings {
    int port = 0;
    int connections = 0;
    std::size_t bytes = 0;
    double seconds = 0;
    int threads = 4;
    unsigned long long max_round_trips = 0;
};

// No answer for this long means the server is gone or stuck.
constexpr auto silence_limit = std::chrono::seconds(5);

struct peer {
    int fd = -1;
    std::size_t sent = 0;      // of the message under way
    std::size_t received = 0;  // of its echo
    bool want_write = false;
};

std::atomic<unsigned long long> round_trips{0};
std::atomic<bool> failed{false};

bool parse(int argc, char** argv, settings& s) {
    if (argc < 5 || argc > 7) return false;
    s.port = std::atoi(argv[1]);
    s.connections = std::atoi(argv[2]);
    s.bytes = static_cast<std::size_t>(std::atol(argv[3]));
    s.seconds = std::atof(argv[4]);
    if (argc > 5) s.threads = std::atoi(argv[5]);
    s.max_round_trips = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1'000'000'000ULL;
    return s.port > 0 && s.port < 65536 && s.connections > 0 && s.connections <= 1000 && s.bytes > 0 &&
           s.bytes <= (1u << 20) && s.seconds > 0 && s.seconds <= 600 && s.threads > 0 && s.threads <= 64;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int err = errno;  // for the caller's report, past the close
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void fail(const char* what) {
    std::fprintf(stderr, "echo_load: %s: %s\n", what, std::strerror(errno));
    failed = true;
}

// Sends what is left of the message; false on a failure.
bool send_rest(int ep, peer& p, const std::vector<char>& message) {
    while (p.sent < message.size()) {
        const ssize_t n = ::send(p.fd, message.data() + p.sent, message.size() - p.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            break;
        }
        p.sent += static_cast<std::size_t>(n);
    }
    const bool want = p.sent < message.size();
    if (want != p.want_write) {
        p.want_write = want;
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        ev.data.ptr = &p;
        if (::epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev) != 0) return false;
    }
    return true;
}

// Reads what has come back; true with `done` once the whole echo is in.
bool receive(peer& p, std::vector<char>& sink, std::size_t bytes, bool& done) {
    done = false;
    for (;;) {
        const ssize_t n = ::recv(p.fd, sink.data(), sink.size(), 0);
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        p.received += static_cast<std::size_t>(n);
        if (p.received > bytes) {
            errno = EPROTO;  // more came back than was sent
            return false;
        }
        if (p.received == bytes) {
            done = true;
            return true;
        }
    }
}

void run_share(const settings& s, int count, steady::time_point until) {
    const std::vector<char> message(s.bytes, 'x');
    std::vector<char> sink(s.bytes < 65536 ? 65536 : s.bytes);
    std::vector<peer> peers(static_cast<std::size_t>(count));
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return fail("epoll_create1");
    int running = 0;
    for (peer& p : peers) {
        p.fd = connect_loopback(s.port);
        if (p.fd < 0) return fail("connect");
        const int flags = O_NONBLOCK;
        if (::fcntl(p.fd, F_SETFL, flags) != 0) return fail("fcntl");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &p;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev) != 0) return fail("epoll_ctl");
        if (!send_rest(ep, p, message)) return fail("send");
        ++running;
    }
    std::vector<epoll_event> events(peers.size());
    steady::time_point heard = steady::now();
    while (running > 0 && !failed) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        if (n < 0 && errno != EINTR) return fail("epoll_wait");
        const steady::time_point now = steady::now();
        const bool over = now >= until;
        if (n > 0) heard = now;
        if (now - heard > silence_limit) {
            errno = ETIMEDOUT;
            return fail("no answer");
        }
        for (int i = 0; i < n; ++i) {
            peer& p = *static_cast<peer*>(events[i].data.ptr);
            if (p.fd < 0) continue;
            if ((events[i].events & EPOLLOUT) && !send_rest(ep, p, message)) return fail("send");
            if (!(events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
            bool done = false;
            if (!receive(p, sink, s.bytes, done)) return fail("recv");
            if (!done) continue;
            const unsigned long long total = ++round_trips;
            p.sent = p.received = 0;
            if (over || total >= s.max_round_trips) {
                ::close(p.fd);
                p.fd = -1;
                --running;
            } else if (!send_rest(ep, p, message)) {
                return fail("send");
            }
        }
    }
    for (peer& p : peers) {
        if (p.fd >= 0) ::close(p.fd);
    }
    ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr, "usage: echo_load PORT CONNECTIONS BYTES SECONDS [THREADS] [MAX_ROUND_TRIPS]\n");
        return 2;
    }
    if (s.threads > s.connections) s.threads = s.connections;
    const steady::time_point start = steady::now();
    const steady::time_point until =
        start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s.seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < s.threads; ++t) {
        const int count = s.connections / s.threads + (t < s.connections % s.threads ? 1 : 0);
        threads.emplace_back(run_share, std::cref(s), count, until);
    }
    for (std::thread& t : threads) t.join();
    const double ran = std::chrono::duration<double>(steady::now() - start).count();
    std::printf("round_trips %llu\nseconds %.3f\n", round_trips.load(), ran);
    return failed ? 1 : 0;
}
