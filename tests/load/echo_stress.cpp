// Echo load on loopback. This process is an echo host built on the library;
// a forked child drives more peers than the host's descriptor table holds,
// with raw sockets and poll, sending random-sized chunks, pausing,
// half-closing and resetting at random. The child checks every echoed byte
// of the peers that half-closed and read to end of stream; the host checks
// that every channel it registered was swept and that `loop` returned.
//
// Size: SOCKDISPATCH_STRESS_SCALE=N or --scale N multiplies the number of
// connections and the bytes per connection (1 by default, for CI);
// SOCKDISPATCH_STRESS_SECONDS=N changes the overall time bound.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sockdispatch/diagnostics.h"
#include "sockdispatch/dispatcher.h"

namespace {

constexpr int skipped = 77;  // the CTest SKIP_RETURN_CODE

// The host keeps its whole table below this, so every descriptor it can be
// handed fits a pass.
constexpr rlim_t host_table = 1024;
// More peers than the host can hold at once: the overflow meets EMFILE.
constexpr int peak_peers = 1040;
// Peers kept open while connections come and go after the peak.
constexpr int churn_peers = 1000;
constexpr rlim_t child_table = peak_peers + 64;

struct sizing {
    int scale = 1;
    int total_peers = 0;
    std::size_t max_bytes = 0;  // per connection
    int seconds = 0;            // overall bound
};

sizing size_from(int argc, char** argv) {
    sizing z;
    if (const char* s = std::getenv("SOCKDISPATCH_STRESS_SCALE")) z.scale = std::atoi(s);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--scale") == 0) z.scale = std::atoi(argv[i + 1]);
    if (z.scale < 1) z.scale = 1;
    z.total_peers = 10000 * z.scale;
    z.max_bytes = 65536 * static_cast<std::size_t>(z.scale);
    z.seconds = 150 + 90 * z.scale;
    if (const char* s = std::getenv("SOCKDISPATCH_STRESS_SECONDS")) z.seconds = std::atoi(s);
    return z;
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The byte a peer sends at a given offset of its stream: the child checks
// each echoed byte against it, so a lost, repeated or reordered byte shows.
std::uint8_t byte_at(std::uint64_t seed, std::uint64_t offset) {
    std::uint64_t x = seed + offset * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<std::uint8_t>(x);
}

std::uint64_t fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}
constexpr std::uint64_t fnv_start = 0xCBF29CE484222325ull;

// splitmix64: a seeded, reproducible stream of choices.
struct prng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
};

int failures = 0;

void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
    if (++failures > 20) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// ------------------------------------------------------------------ peers

struct peer_stats {
    int peers = 0;     // connections opened
    int verified = 0;  // half-closed, echo read to end of stream and equal
    int resets = 0;    // ended with SO_LINGER {1,0}
    int shed = 0;      // closed by the host before any echo (its table was full)
    int held = 0;      // peers with an echo at the peak
    unsigned long long bytes = 0;
};

struct peer {
    int fd = -1;
    std::uint64_t seed = 0;
    std::size_t plan = 0;  // bytes to send
    std::size_t sent = 0;
    std::size_t got = 0;
    std::uint64_t sent_hash = fnv_start;
    std::uint64_t got_hash = fnv_start;
    bool connecting = true;
    bool shut = false;
    bool resets = false;
    std::size_t reset_at = 0;
    bool holding = false;  // waits at the peak once its first chunk is out
    std::int64_t resume_at = 0;
};

class peer_driver {
public:
    peer_driver(const sizing& z, const sockaddr_in& host) : z_(z), host_(host), rng_{0x5EED5EEDull} {}

    int run() {
        const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(z_.seconds) * 1000000000;
        for (int i = 0; i < peak_peers; ++i) open_peer(true);
        bool at_peak = true;
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        while (!active_.empty() || stats_.peers < z_.total_peers) {
            if (now_ns() > deadline) {
                fail("peers: time bound hit with %zu peers open\n", active_.size());
                for (std::size_t i = 0; i < active_.size() && i < 8; ++i) {
                    const peer& p = active_[i];
                    std::fprintf(stderr, "  peer fd %d: sent %zu of %zu, echoed %zu%s%s%s%s\n", p.fd, p.sent,
                                 p.plan, p.got, p.connecting ? ", connecting" : "",
                                 p.shut ? ", half-closed" : "", p.resets ? ", to reset" : "",
                                 p.holding ? ", holding" : "");
                }
                break;
            }
            if (at_peak && peak_reached()) {
                at_peak = false;
                for (auto& p : active_)
                    if (p.holding) {
                        p.holding = false;
                        ++stats_.held;
                    }
            }
            while (!at_peak && active_.size() < churn_peers && stats_.peers < z_.total_peers)
                open_peer(false);
            fds.clear();
            which.clear();
            bool paused = false;
            const std::int64_t now = now_ns();
            for (std::size_t i = 0; i < active_.size(); ++i) {
                peer& p = active_[i];
                if (!advance(p)) continue;
                // A pause stops reading too, so that the host's buffers fill.
                const bool resting = p.resume_at > now;
                short events = resting ? 0 : POLLIN;
                if (p.connecting || (wants_to_send(p) && !resting)) events |= POLLOUT;
                if (resting) paused = true;
                fds.push_back({p.fd, events, 0});
                which.push_back(i);
            }
            if (::poll(fds.data(), fds.size(), paused ? 2 : 100) < 0) {
                if (errno == EINTR) continue;
                fail("peers: poll: %s\n", std::strerror(errno));
                break;
            }
            for (std::size_t k = 0; k < fds.size(); ++k)
                if (fds[k].revents != 0) serve(active_[which[k]], fds[k].revents);
            for (std::size_t i = 0; i < active_.size();) {  // drop the finished ones
                if (active_[i].fd < 0) {
                    active_[i] = active_.back();
                    active_.pop_back();
                } else {
                    ++i;
                }
            }
        }
        for (auto& p : active_) ::close(p.fd);
        return failures == 0 ? 0 : 1;
    }

    const peer_stats& stats() const { return stats_; }

private:
    bool wants_to_send(const peer& p) const {
        if (p.connecting || p.sent >= p.plan) return false;
        return !(p.holding && p.sent > 0);
    }

    // Every peer opened at the start has its echo or was shed: the host
    // holds as many connections as its table allows.
    bool peak_reached() const {
        for (const auto& p : active_)
            if (p.holding && p.got == 0) return false;
        return true;
    }

    void open_peer(bool hold) {
        peer p;
        p.seed = rng_.next();
        // Mostly short exchanges, some long ones; at least one byte so that
        // a served connection always gets an echo and a shed one never does.
        const std::size_t cap = rng_.below(4) == 0 ? z_.max_bytes : z_.max_bytes / 16 + 1;
        p.plan = 1 + rng_.below(cap);
        p.resets = rng_.below(5) == 0;
        p.reset_at = rng_.below(p.plan + 1);
        p.holding = hold;
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (p.fd < 0) {
            fail("peers: socket: %s\n", std::strerror(errno));
            ++stats_.peers;
            return;
        }
        ++stats_.peers;
        // A small receive window lets a resting peer push back on the host.
        const int small = 4096;
        ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (::connect(p.fd, reinterpret_cast<const sockaddr*>(&host_), sizeof host_) == 0) {
            p.connecting = false;
        } else if (errno != EINPROGRESS) {
            fail("peers: connect: %s\n", std::strerror(errno));
            ::close(p.fd);
            return;
        }
        active_.push_back(p);
    }

    void finish(peer& p) {
        ::close(p.fd);
        p.fd = -1;
    }

    // The host dropped a connection it had no room for: nothing echoed.
    // Anything else that ends a clean peer early is a fault.
    void ended_early(peer& p, const char* how) {
        if (p.got == 0) {
            ++stats_.shed;
        } else {
            fail("peers: %s after %zu of %zu echoed bytes (%zu sent)\n", how, p.got, p.plan, p.sent);
        }
        finish(p);
    }

    void reset(peer& p) {
        const linger hard{1, 0};
        ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ++stats_.resets;
        finish(p);
    }

    void serve(peer& p, short revents) {
        if (p.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail("peers: connect completed with %s\n", std::strerror(err));
                return finish(p);
            }
            p.connecting = false;
        }
        if (p.resume_at > now_ns() && !(revents & (POLLHUP | POLLERR))) return;
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!read_echo(p)) return;
        }
        if (!advance(p)) return;
        if (wants_to_send(p) && p.resume_at <= now_ns()) {
            if (!send_chunk(p)) return;
        }
        advance(p);
    }

    // The decisions that need no event: reset once echo has come back, or
    // half-close once everything is sent. False when the peer ended.
    bool advance(peer& p) {
        if (p.fd < 0 || p.connecting || p.holding) return p.fd >= 0;
        if (p.resets && p.got > 0 && p.sent >= p.reset_at) {
            reset(p);
            return false;
        }
        if (!p.resets && !p.shut && p.sent == p.plan) {
            ::shutdown(p.fd, SHUT_WR);
            p.shut = true;
        }
        return true;
    }

    bool read_echo(peer& p) {
        std::uint8_t buf[65536];
        for (int round = 0; round < 4; ++round) {
            const ssize_t r = ::read(p.fd, buf, sizeof buf);
            if (r < 0) {
                if (errno == EAGAIN) return true;
                if (errno == ECONNRESET) {
                    ended_early(p, "reset");
                } else {
                    fail("peers: read: %s\n", std::strerror(errno));
                    finish(p);
                }
                return false;
            }
            if (r == 0) {
                if (p.got > 0 && p.shut && p.got == p.sent) {
                    if (p.got_hash != p.sent_hash) fail("peers: echo hash differs\n");
                    ++stats_.verified;
                    stats_.bytes += p.got;
                    finish(p);
                } else {
                    ended_early(p, "end of stream");
                }
                return false;
            }
            const auto n = static_cast<std::size_t>(r);
            if (p.got + n > p.sent) {
                fail("peers: %zu bytes echoed, only %zu sent\n", p.got + n, p.sent);
                finish(p);
                return false;
            }
            for (std::size_t i = 0; i < n; ++i)
                if (buf[i] != byte_at(p.seed, p.got + i)) {
                    fail("peers: echoed byte %zu differs\n", p.got + i);
                    finish(p);
                    return false;
                }
            p.got_hash = fnv(p.got_hash, buf, n);
            p.got += n;
        }
        return true;
    }

    bool send_chunk(peer& p) {
        std::uint8_t buf[16384];
        const std::size_t left = p.plan - p.sent;
        static constexpr std::size_t sizes[] = {16, 512, sizeof buf};
        std::size_t n = 1 + rng_.below(sizes[rng_.below(3)]);
        if (n > left) n = left;
        for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(p.seed, p.sent + i);
        const ssize_t w = ::send(p.fd, buf, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN) return true;
            if (errno == EPIPE || errno == ECONNRESET) {
                ended_early(p, "broken write");
            } else {
                fail("peers: send: %s\n", std::strerror(errno));
                finish(p);
            }
            return false;
        }
        p.sent_hash = fnv(p.sent_hash, buf, static_cast<std::size_t>(w));
        p.sent += static_cast<std::size_t>(w);
        if (rng_.below(4) == 0)
            p.resume_at = now_ns() + static_cast<std::int64_t>(1 + rng_.below(20)) * 1000000;
        return true;
    }

    sizing z_;
    sockaddr_in host_;
    prng rng_;
    std::vector<peer> active_;
    peer_stats stats_;
};

// ------------------------------------------------------------------- host

struct host_stats {
    int live = 0;
    int peak = 0;
    int accepted = 0;
    int shed = 0;
    int resets = 0;           // hard failures of send/recv with ECONNRESET or EPIPE
    int tails = 0;            // connections that ended with echo still buffered
    long blocked_writes = 0;  // sends that left `write_blocked` set
    int registrations = 0;
    int overwritten_closed = 0;  // registrations that replaced a closed entry
    long deletions = 0;          // "Channel being deleted now" lines
    long passes = 0;
} host;

timeval pass_timeout{};
std::int64_t host_deadline = 0;
bool timed_out = false;

void close_everything() {
    for (auto& entry : dispatcher::channels)
        if (!entry.second->closed) entry.second->close();
}

// Called from every readable(): each pass waits at most 200 ms, and the
// whole run is bounded.
void tick() {
    pass_timeout = {0, 200000};
    if (!timed_out && now_ns() > host_deadline) {
        timed_out = true;
        fail("host: time bound hit with %d connections live\n", host.live);
        close_everything();
    }
}

void count_registration(int fd) {
    ++host.registrations;
    auto it = dispatcher::channels.find(fd);
    if (it == dispatcher::channels.end()) return;
    if (it->second->closed) {
        ++host.overwritten_closed;
    } else {
        fail("host: fd %d is registered to an open channel already\n", fd);
    }
}

void check_reset(const char* who) {
    const int err = errno;
    if (err == ECONNRESET || err == EPIPE) {
        ++host.resets;
    } else {
        fail("host: %s failed with %s\n", who, std::strerror(err));
    }
}

constexpr std::size_t echo_capacity = 4096;

struct echo_conn;

// Reads into the connection's buffer while it has room and writes it back.
class echo_front : public dispatcher {
public:
    explicit echo_front(echo_conn& c) : c_(c) {}
    bool readable() override;
    bool writable() override;
    void handle_read() override;
    void handle_write() override;
    void handle_close() override;
    void handle_error(int) override { check_reset("echo"); }

private:
    echo_conn& c_;
};

// Takes the descriptor over at end of stream while echo is still buffered:
// the front is closed by then and leaves at the next sweep.
class echo_tail : public dispatcher {
public:
    explicit echo_tail(echo_conn& c) : c_(c) {}
    bool writable() override;
    void handle_write() override;
    void handle_close() override;
    void handle_error(int) override { check_reset("echo tail"); }

private:
    echo_conn& c_;
};

struct echo_conn {
    echo_front front{*this};
    echo_tail tail{*this};
    char buf[echo_capacity];
    std::size_t off = 0;
    std::size_t len = 0;
    bool done = false;  // its descriptor is closed: stale readiness is ignored
    long finished_pass = 0;

    void finish();
    // One send from the buffer; true when it is empty afterwards.
    bool flush(dispatcher& d) {
        const int r = d.send(buf + off, static_cast<unsigned int>(len), MSG_NOSIGNAL);
        if (r >= 0 && d.write_blocked) ++host.blocked_writes;
        if (r > 0) {
            off += static_cast<std::size_t>(r);
            len -= static_cast<std::size_t>(r);
            if (len == 0) off = 0;
        }
        return r >= 0 && len == 0;
    }
};

std::vector<echo_conn*> graveyard;

void echo_conn::finish() {
    done = true;
    finished_pass = host.passes;
    --host.live;
    graveyard.push_back(this);
}

// A connection finished in an earlier pass has been swept (or its entry
// replaced) by now; anything still in the map is a fault of the host.
void bury() {
    std::size_t kept = 0;
    for (echo_conn* c : graveyard) {
        if (c->finished_pass >= host.passes) {
            graveyard[kept++] = c;
            continue;
        }
        auto it = dispatcher::channels.find(c->front.fileno);
        if (it != dispatcher::channels.end() && (it->second == &c->front || it->second == &c->tail)) {
            fail("host: a finished channel is still registered\n");
            graveyard[kept++] = c;
            continue;
        }
        delete c;
    }
    graveyard.resize(kept);
}

bool echo_front::readable() {
    tick();
    return !c_.done && c_.len < echo_capacity;
}
bool echo_front::writable() { return !c_.done && c_.len > 0; }

void echo_front::handle_read() {
    if (c_.done || c_.len == echo_capacity) return;
    if (c_.off + c_.len == echo_capacity) {
        std::memmove(c_.buf, c_.buf + c_.off, c_.len);
        c_.off = 0;
    }
    const std::size_t at = c_.off + c_.len;
    const int r = recv(c_.buf + at, static_cast<unsigned int>(echo_capacity - at), 0);
    if (r > 0) c_.len += static_cast<std::size_t>(r);
}

void echo_front::handle_write() {
    if (!c_.done && c_.len > 0) c_.flush(*this);
}

void echo_front::handle_close() {
    if (!closed) {  // hard failure: the module closes the descriptor next
        c_.finish();
        return;
    }
    if (c_.len == 0) {  // end of stream with everything echoed
        close();
        c_.finish();
        return;
    }
    ++host.tails;
    count_registration(fileno);
    c_.tail.set_fileno(fileno, true);
}

bool echo_tail::writable() { return !c_.done && c_.len > 0; }

void echo_tail::handle_write() {
    if (c_.done) return;
    if (c_.flush(*this)) {
        close();
        c_.finish();
    }
}

void echo_tail::handle_close() {
    if (!c_.done) c_.finish();
}

class listener : public dispatcher {
public:
    int spare = -1;  // given up to accept and drop one connection when the table is full

    bool readable() override {
        tick();
        ++host.passes;
        bury();
        return true;
    }

    void handle_accept() override {
        for (int i = 0; i < 64; ++i) {
            const int fd = accept(nullptr, nullptr);
            if (fd >= 0) {
                adopt(fd);
                continue;
            }
            const int err = errno;
            if (err == EAGAIN) return;
            if (err == EMFILE || err == ENFILE) {
                if (!shed_one()) return;
                continue;
            }
            if (err == ECONNABORTED || err == EINTR) continue;
            fail("host: accept: %s\n", std::strerror(err));
            return;
        }
    }

private:
    void adopt(int fd) {
        if (fd >= 1024) fail("host: accept returned fd %d\n", fd);
        auto* c = new echo_conn;
        count_registration(fd);
        c->front.set_fileno(fd, true);
        c->front.set_blocking(false);
        // A small send buffer makes partial writes and would-blocks common.
        const int small = 2048;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ++host.accepted;
        if (++host.live > host.peak) host.peak = host.live;
    }

    bool shed_one() {
        ::close(spare);
        const int fd = ::accept(fileno, nullptr, nullptr);
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
            ++host.shed;
        }
        spare = ::open("/dev/null", O_RDONLY);
        if (spare < 0) fail("host: cannot reopen the spare descriptor\n");
        if (fd < 0 && err != EAGAIN) fail("host: accept with the spare freed: %s\n", std::strerror(err));
        return fd >= 0;
    }
};

// The child's counts arrive on a pipe; its end of stream ends the run.
class report_reader : public dispatcher {
public:
    explicit report_reader(listener& l) : listener_(l) {}
    std::string text;

    bool readable() override {
        tick();
        return true;
    }
    void handle_read() override {
        char buf[512];
        const int r = recv(buf, sizeof buf, 0);
        if (r > 0) text.append(buf, static_cast<std::size_t>(r));
    }
    void handle_close() override {
        if (closed) close();
        if (!listener_.closed) listener_.close();
    }
    void handle_error(int) override { fail("host: report pipe: %s\n", std::strerror(errno)); }

private:
    listener& listener_;
};

bool raise_limit(rlim_t want, bool exact) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
    if (!exact && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return true;
    lim.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

int wait_for(pid_t child, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) return status;
        if (r < 0) return -1;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    fail("host: the peers' process did not end; killed it\n");
    return -1;
}

}  // namespace

// Quiet print functions: the run counts the sweep's lines and drops the rest.
void srv_dbgprintf(const char* format, ...) {
    if (std::strcmp(format, "Channel being deleted now\n") == 0) ++host.deletions;
}
void srv_internal_dbgprintf(const char*, ...) {}

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const sizing z = size_from(argc, argv);
    if (!raise_limit(child_table, false) || !raise_limit(host_table, true)) {
        std::printf("skipped: RLIMIT_NOFILE cannot reach %d descriptors\n", static_cast<int>(child_table));
        return skipped;
    }

    // UBSan looks up an object's dynamic type the first time it meets the
    // type as a dispatcher, reading the vtable through a pipe it opens for
    // the purpose. At the peak this process has no descriptor to spare: the
    // lookup would fail and report a sound vptr as invalid. So each type of
    // connection is met once here, before the load.
    {
        auto* probe = new echo_conn;
        dispatcher* const sides[] = {&probe->front, &probe->tail};
        for (dispatcher* d : sides) static_cast<void>(d->writable());
        delete probe;
    }

    listener l;
    if (!l.create_socket(AF_INET, SOCK_STREAM, 0)) {
        std::printf("skipped: no TCP socket: %s\n", std::strerror(errno));
        return skipped;
    }
    const int one = 1;
    ::setsockopt(l.fileno, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ++host.registrations;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (l.bind(reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || l.listen(4096) != 0 ||
        ::getsockname(l.fileno, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::printf("skipped: cannot listen on loopback: %s\n", std::strerror(errno));
        return skipped;
    }
    int report[2];
    if (::pipe(report) != 0) return 1;
    std::fflush(nullptr);

    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(l.fileno);
        ::close(report[0]);
        if (!raise_limit(child_table, false)) _exit(skipped);
        peer_driver peers(z, address);
        const int code = peers.run();
        const peer_stats& s = peers.stats();
        char line[256];
        const int n = std::snprintf(line, sizeof line, "%d %d %d %d %d %llu\n", s.peers, s.verified, s.resets,
                                    s.shed, s.held, s.bytes);
        if (::write(report[1], line, static_cast<std::size_t>(n)) != n) _exit(1);
        std::fflush(nullptr);
        _exit(code);
    }
    ::close(report[1]);

    l.spare = ::open("/dev/null", O_RDONLY);
    report_reader reader(l);
    reader.set_fileno(report[0], true);
    reader.set_blocking(false);
    ++host.registrations;

    const std::int64_t start = now_ns();
    host_deadline = start + static_cast<std::int64_t>(z.seconds) * 1000000000;
    pass_timeout = {0, 200000};
    dispatcher::loop(&pass_timeout);
    const double took = static_cast<double>(now_ns() - start) / 1e9;
    if (timed_out) ::kill(child, SIGKILL);
    const int status = wait_for(child, 30);
    ::close(l.spare);
    bury();
    for (echo_conn* c : graveyard) delete c;

    if (status == -1 || !WIFEXITED(status)) {
        fail("host: the peers' process ended abnormally\n");
    } else if (WEXITSTATUS(status) == skipped) {
        std::printf("skipped: the peers' process cannot raise RLIMIT_NOFILE\n");
        return skipped;
    } else if (WEXITSTATUS(status) != 0) {
        fail("host: the peers reported faults\n");
    }
    peer_stats s;
    if (std::sscanf(reader.text.c_str(), "%d %d %d %d %d %llu", &s.peers, &s.verified, &s.resets, &s.shed,
                    &s.held, &s.bytes) != 6)
        fail("host: no counts from the peers\n");

    if (!dispatcher::channels.empty()) fail("host: channels not empty after loop\n");
    if (host.live != 0) fail("host: %d connections never finished\n", host.live);
    if (host.deletions != host.registrations - host.overwritten_closed)
        fail("host: %ld channels swept, %d expected\n", host.deletions,
             host.registrations - host.overwritten_closed);
    if (s.peers != z.total_peers) fail("host: %d of %d peers ran\n", s.peers, z.total_peers);
    if (s.verified + s.resets + s.shed != s.peers) fail("host: peers unaccounted for\n");
    if (s.shed != host.shed) fail("host: %d peers saw no echo, %d shed\n", s.shed, host.shed);
    if (host.accepted + host.shed != s.peers) fail("host: %d accepted + %d shed\n", host.accepted, host.shed);
    if (s.resets != host.resets) fail("host: %d resets sent, %d seen\n", s.resets, host.resets);
    if (host.peak < churn_peers) fail("host: held only %d connections at once\n", host.peak);
    if (host.shed == 0) fail("host: the table never filled (no EMFILE)\n");
    if (host.blocked_writes == 0) fail("host: no send was ever cut short\n");

    std::printf("scale %d: %d connections in %.1f s, %ld passes\n", z.scale, s.peers, took, host.passes);
    std::printf("connections held (peak concurrent): %d\n", host.peak);
    std::printf("bytes verified: %llu (%d connections)\n", s.bytes, s.verified);
    std::printf("resets survived: %d\n", host.resets);
    std::printf(
        "shed at EMFILE: %d, tails drained after end of stream: %d, partial or blocked writes: %ld, "
        "channels swept: %ld\n",
        host.shed, host.tails, host.blocked_writes, host.deletions);
    if (failures != 0) {
        std::printf("FAILED: %d faults\n", failures);
        return 1;
    }
    return 0;
}
