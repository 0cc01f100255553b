#include "sockdispatch/host/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sockdispatch/host/activation.h"
#include "sockdispatch/host/address.h"
#include "sockdispatch/host/log.h"

namespace sockdispatch {

namespace {

// Not inherited by programs the host starts: a child would hold the
// socket, and a client's connection, open past our close.
constexpr int stream_socket = SOCK_STREAM | SOCK_CLOEXEC;

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

const char* file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a socket";
}

// Before a bind on `path`: true if nothing is there, or if a socket was
// there that no server answers on and it is now removed. Anything else stays
// as it is: a live server's socket is never taken over, and a file of
// another kind is nobody's to remove but its owner's.
bool clear_stale_socket(const std::string& path, const sockaddr_storage& address, socklen_t length,
                        std::string& error) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        const int err = errno;
        if (err == ENOENT) return true;
        error = "lstat " + path + ": " + std::strerror(err);
        return false;
    }
    if (!S_ISSOCK(found.st_mode)) {
        error = path + " exists and is " + file_kind(found.st_mode) + ", not a socket: left as it is";
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
    const int err = answered == 0 ? 0 : errno;
    ::close(probe);
    // Refused: no socket is bound to that file any more (EAGAIN is a live
    // server whose backlog is full).
    if (err != ECONNREFUSED) {
        if (answered == 0 || err == EAGAIN) {
            error = path + ": a server is listening there";
        } else {
            error = "connect " + path + ": " + std::strerror(err) + " (the socket there is left as it is)";
        }
        return false;
    }
    // Only the socket just tried: one put in its place meanwhile stays.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != found.st_dev || again.st_ino != found.st_ino) {
        error = path + " changed while it was checked: left as it is";
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        error = "unlink " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Opened again after stop_listening: the old entry must not outlive its
// socket, nor `closed` make the sweep take the new one.
void forget_closed_socket(dispatcher& d) {
    if (!d.closed || d.fileno < 0) return;
    const auto it = dispatcher::channels.find(d.fileno);
    if (it != dispatcher::channels.end() && it->second == &d) dispatcher::channels.erase(it);
    d.fileno = -1;
    d.closed = false;
}

}  // namespace

std::size_t default_max_connections(std::size_t reserve, std::size_t ceiling) {
    rlimit limit{};
    std::size_t descriptors = ceiling;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < descriptors)
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
}

// One more listening socket of a listener opened on a name: its accepts
// are the listener's own.
class listener::extra_socket final : public dispatcher {
public:
    explicit extra_socket(listener& owner) : owner_(owner) {}
    ~extra_socket() override {
        owner_.loop_.forget_renewed(*this);
        if (!closed && fileno >= 0) close();
        if (fileno >= 0 && registered(*this)) channels.erase(fileno);
    }
    bool readable() override { return !closed; }
    void handle_accept() override { owner_.accept_from(*this); }
    // 0, or the errno of the step that failed (then closed and not registered).
    int open(const sockaddr_storage& at, socklen_t length, const listener_options& options) {
        if (!create_socket(at.ss_family, stream_socket, 0)) return errno;
        const int on = 1;
        int result = ::setsockopt(fileno, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (result == 0 && options.reuse_port)
            result = ::setsockopt(fileno, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        if (result == 0 && at.ss_family == AF_INET6)
            result = ::setsockopt(fileno, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (result == 0) result = bind(reinterpret_cast<const sockaddr*>(&at), length);
        if (result == 0) result = listen(static_cast<unsigned int>(options.backlog));
        if (result == 0) return 0;
        const int err = errno;
        close();
        channels.erase(fileno);
        return err;
    }
    void adopt(int fd) {
        set_fileno(fd, true);
        accepting = true;
    }

private:
    listener& owner_;
};

listener::listener(event_loop& loop, factory make, const listener_options& options)
    : loop_(loop),
      make_(std::move(make)),
      options_(options),
      max_connections_(options.max_connections != 0 ? options.max_connections
                                                    : default_max_connections(16, loop.descriptor_ceiling())),
      spare_(open_spare()) {
    live_.reserve(max_connections_ < 4096 ? max_connections_ : 4096);
}

listener::~listener() {
    loop_.forget_renewed(*this);
    for (connection* c : live_) c->watch_end(nullptr, 0);
    extras_.clear();
    if (spare_ >= 0) ::close(spare_);
    remove_socket_file();
    if (!closed && fileno >= 0) close();
    if (fileno >= 0 && registered(*this)) channels.erase(fileno);
}

bool listener::open(const char* host, int port, std::string& error) {
    if (!open_sockets(host, port, error)) return false;
    renew_sockets();
    return true;
}

// Its sockets are new to the loop, which may then tell the kernel of them
// only when what they want changes.
void listener::renew_sockets() {
    loop_.renewed(*this);
    for (const auto& e : extras_) loop_.renewed(*e);
}

bool listener::open_sockets(const char* host, int port, std::string& error) {
    forget_closed_socket(*this);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (make_address(host, port, address, length)) return open_one(address, length, host, port, false, error);
    if (host == nullptr || port < 0 || port > 65535) {
        error = std::string("not an address or name and port: ") + (host ? host : "(none)");
        return false;
    }
    const resolved found =
        options_.resolver ? options_.resolver(host, port) : resolve_address(host, port, true);
    if (found.error != 0 || found.addresses.empty()) {
        error =
            std::string("resolve ") + host + ": " + (found.message.empty() ? "no address" : found.message);
        return false;
    }
    // Port 0 on several addresses: the port the system picked for the first
    // may be taken on another, so a new pick is tried before the open fails.
    for (int pick = 1;; ++pick) {
        if (open_addresses(found, host, port, error)) return true;
        if (port != 0 || errno != EADDRINUSE || pick == port_picks) return false;
    }
}

bool listener::open_addresses(const resolved& found, const char* host, int port, std::string& error) {
    // The first address that binds is this listener's own socket, and its
    // port (the system's pick, for port 0) is the others' too.
    std::string first_error;
    int bound_port = port;
    for (const socket_address& a : found.addresses) {
        sockaddr_storage at = a.address;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
        if (at.ss_family == AF_INET) v4->sin_port = htons(static_cast<std::uint16_t>(bound_port));
        if (at.ss_family == AF_INET6) v6->sin6_port = htons(static_cast<std::uint16_t>(bound_port));
        std::string why;
        bool ok = false;
        if (fileno < 0 || closed) {
            fileno = -1;
            closed = false;
            ok = open_one(at, a.length, host, bound_port, true, why);
            if (ok) bound_port = local_port(fileno);
        } else {
            auto extra = std::make_unique<extra_socket>(*this);
            const int err = extra->open(at, a.length, options_);
            ok = err == 0;
            if (ok) {
                extras_.push_back(std::move(extra));
            } else {
                why = std::string("bind ") + host + ":" + std::to_string(bound_port) + ": " +
                      std::strerror(err);
                extra.reset();
                errno = err;
            }
        }
        if (!ok) {
            // A family the machine lacks is skipped; anything else fails the open.
            const int err = errno;
            if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) {
                error = why;
                extras_.clear();  // set-up, outside a pass: each takes its entry out
                if (fileno >= 0 && !closed) {
                    close();
                    channels.erase(fileno);
                }
                errno = err;
                return false;
            }
            if (first_error.empty()) first_error = why;
        }
    }
    if (fileno < 0 || closed) {
        error = first_error.empty() ? std::string("no address for ") + host : first_error;
        return false;
    }
    return true;
}

bool listener::open_one(const sockaddr_storage& address, socklen_t length, const char* host, int port,
                        bool v6only, std::string& error) {
    if (!create_socket(address.ss_family, stream_socket, 0)) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    const char* step = "setsockopt";
    int result = ::setsockopt(fileno, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Several sockets of one name: each family on its own.
    if (result == 0 && v6only && address.ss_family == AF_INET6)
        result = ::setsockopt(fileno, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (result == 0 && options_.reuse_port)
        result = ::setsockopt(fileno, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (result == 0) {
        step = "bind";
        result = bind(reinterpret_cast<const sockaddr*>(&address), length);
    }
    if (result == 0) {
        step = "listen";
        result = listen(static_cast<unsigned int>(options_.backlog));
    }
    if (result != 0) {
        const int err = errno;
        error = std::string(step) + " " + host + ":" + std::to_string(port) + ": " + std::strerror(err);
        close();
        channels.erase(fileno);  // outside a pass: nothing may point here once we fail
        errno = err;
        return false;
    }
    return true;
}

bool listener::open_unix(const std::string& path, std::string& error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!make_unix_address(path, address, length, error)) return false;
    const bool abstract = path[0] == '@';
    if (!abstract && !clear_stale_socket(path, address, length, error)) return false;
    forget_closed_socket(*this);
    if (!create_socket(AF_UNIX, stream_socket, 0)) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const char* step = "bind";
    int result = bind(reinterpret_cast<const sockaddr*>(&address), length);
    if (result == 0 && !abstract) {
        step = "lstat";
        struct stat made {};
        result = ::lstat(path.c_str(), &made);
        if (result == 0) {
            socket_file_ = path;
            socket_dev_ = made.st_dev;
            socket_ino_ = made.st_ino;
        }
    }
    if (result == 0) {
        step = "listen";
        result = listen(static_cast<unsigned int>(options_.backlog));
    }
    if (result != 0) {
        const int err = errno;
        error = std::string(step) + " " + path + ": " + std::strerror(err);
        remove_socket_file();
        close();
        channels.erase(fileno);  // outside a pass: nothing may point here once we fail
        errno = err;
        return false;
    }
    renew_sockets();
    return true;
}

bool listener::adopt(const std::vector<int>& fds, std::string& error) {
    if (fds.empty()) {
        error = "no listening socket to adopt";
        return false;
    }
    for (const int fd : fds) {
        if (fd < 0 || static_cast<std::size_t>(fd) >= loop_.descriptor_ceiling() ||
            !is_listening_stream(fd)) {
            error =
                "descriptor " + std::to_string(fd) + " is not a listening stream socket the loop can watch";
            return false;
        }
    }
    for (const int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            error = "fcntl on descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
            return false;
        }
    }
    forget_closed_socket(*this);
    set_fileno(fds.front(), true);
    accepting = true;
    for (std::size_t i = 1; i < fds.size(); ++i) {
        auto extra = std::make_unique<extra_socket>(*this);
        extra->adopt(fds[i]);
        extras_.push_back(std::move(extra));
    }
    renew_sockets();
    return true;
}

// Not listening, the old number may be another socket's by now.
int listener::port() const { return fileno >= 0 && !closed ? local_port(fileno) : -1; }

std::size_t listener::sockets() const {
    std::size_t n = fileno >= 0 && !closed ? 1 : 0;
    for (const auto& e : extras_) n += e->closed ? 0 : 1;
    return n;
}

std::vector<std::string> listener::endpoints() const {
    std::vector<std::string> out;
    if (fileno >= 0 && !closed) out.push_back(local_endpoint(fileno));
    for (const auto& e : extras_)
        if (!e->closed) out.push_back(local_endpoint(e->fileno));
    return out;
}

// Closed now, freed with the listener: a pass may still hold one.
void listener::close_extras() {
    for (const auto& e : extras_)
        if (!e->closed) e->close();
}

std::string listener::endpoint() const { return fileno >= 0 && !closed ? local_endpoint(fileno) : "?"; }

void listener::stop_listening() {
    remove_socket_file();
    close_extras();
    if (!closed && fileno >= 0) close();
}

// Before the descriptor is closed: until then our inode cannot be freed and
// its number given to a file put in its place.
void listener::remove_socket_file() {
    if (socket_file_.empty()) return;
    // Another server may have put its own socket there since (ours given up
    // as stale, say): that one is not ours to remove.
    struct stat now {};
    const bool ours = ::lstat(socket_file_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
                      now.st_dev == socket_dev_ && now.st_ino == socket_ino_;
    if (ours && ::unlink(socket_file_.c_str()) != 0) {
        const int err = errno;
        if (err != ENOENT)
            log_message("sockdispatch: unlink %s: %s", socket_file_.c_str(), std::strerror(err));
    }
    socket_file_.clear();
}

void listener::close_connections() {
    // Each close takes the connection out of live_.
    while (!live_.empty()) live_.back()->close_now();
}

void listener::handle_accept() { accept_from(*this); }

bool listener::accept_from(dispatcher& socket, bool whole_batch) {
    for (int i = 0; i < options_.accepts_per_event && !socket.closed; ++i) {
        if (i > 0 && !whole_batch && options_.max_handshakes > 0 &&
            loop_.handshaking() >= options_.max_handshakes)
            return true;
        const int fd = ::accept4(socket.fileno, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return false;
            if (err == EMFILE || err == ENFILE) {
                if (!shed_one(socket.fileno)) return false;
                continue;
            }
            // The connection went away before we took it, or a signal came.
            if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
            log_message("sockdispatch: accept: %s", std::strerror(err));
            return false;
        }
        if (static_cast<std::size_t>(fd) >= loop_.descriptor_ceiling()) {  // the loop could never watch it
            ::close(fd);
            count(&connection_counters::shed);
            continue;
        }
        take(fd);
    }
    return !socket.closed;
}

void listener::begin_drain(nanoseconds quiet) {
    if (draining_) return;
    draining_ = true;
    // Bounded by the backlog: what connects meanwhile is not waited for.
    const int rounds =
        options_.backlog / (options_.accepts_per_event > 0 ? options_.accepts_per_event : 1) + 1;
    if (!closed && fileno >= 0)
        for (int i = 0; i < rounds && accept_from(*this, true); ++i) {
        }
    for (const auto& e : extras_)
        for (int i = 0; i < rounds && !e->closed && accept_from(*e, true); ++i) {
        }
    stop_listening();
    // By index: a connection may end as it is told.
    for (std::size_t i = 0; i < live_.size(); ++i) live_[i]->drain(quiet);
}

std::size_t listener::drain(const drain_options& options) {
    begin_drain(options.quiet);
    if (!live_.empty()) {
        timer timeout(loop_.timers(), [this] { loop_.stop(); });
        timeout.start(options.timeout);
        stop_when_empty_ = true;
        loop_.run();
        stop_when_empty_ = false;
    }
    const std::size_t left = live_.size();
    close_connections();
    return left;
}

bool listener::has_room() const { return loop_.descriptors().held() + cost_ <= max_connections_; }

void listener::take(int fd) {
    // The accepted descriptor is not counted until adopted: room for it is part of the cost.
    // Each eviction frees one descriptor at least, so a newcomer evicts no
    // more than it needs; one whose protocol closes a partner with it frees more.
    for (std::size_t i = 0; i < cost_ && !has_room(); ++i)
        if (!make_room()) break;
    if (!has_room()) {
        ::close(fd);
        count(&connection_counters::refused);
        return;
    }
    const std::size_t before = loop_.descriptors().held();
    std::unique_ptr<connection> c = make_ ? make_() : nullptr;
    if (c == nullptr) {
        ::close(fd);
        count(&connection_counters::refused);
        return;
    }
    connection& made = *c;
    loop_.own(std::move(c));
    made.watch_end(watcher(), static_cast<std::uint32_t>(live_.size()));
    live_.push_back(&made);
    count(&connection_counters::accepted);
    if (!made.adopt(fd)) {
        ::close(fd);
        count(&connection_counters::shed);
        // Nothing began (no callback ran, so it is still the last): shed, not
        // an end, as the loop counts it. The loop frees it.
        made.watch_end(nullptr, 0);
        live_.pop_back();
        made.abandon();
    }
    const std::size_t after = loop_.descriptors().held();
    if (after > before && after - before > cost_) cost_ = after - before;
}

bool listener::make_room() {
    if (options_.policy == at_capacity::refuse) return false;
    // By rank: idle, then partial, then just opened; in each the one quiet longest.
    connection* quietest[3] = {nullptr, nullptr, nullptr};
    for (connection* c : live_) {
        // Busy is never evicted unless its output stalled, however new it is.
        const activity a = c->eviction_class();
        if (a == activity::busy) continue;
        const std::size_t rank = c->just_opened() ? 2 : a == activity::idle ? 0 : 1;
        connection*& q = quietest[rank];
        if (q == nullptr || c->last_activity() < q->last_activity()) q = c;
    }
    connection* victim = quietest[0] != nullptr   ? quietest[0]
                         : quietest[1] != nullptr ? quietest[1]
                                                  : quietest[2];
    if (victim == nullptr) return false;
    victim->evict();
    count(&connection_counters::evicted);
    return true;
}

void listener::connection_ended(void* self, connection& c) { static_cast<listener*>(self)->forget(c); }

void listener::count(unsigned long connection_counters::*which) {
    ++(stats_.*which);
    ++(loop_.counters().*which);
}

void listener::forget(connection& c) {
    if (c.state() == phase::ended) ++stats_.closed[static_cast<std::size_t>(c.end_reason())];
    const std::uint32_t slot = c.watch_tag();
    connection* last = live_.back();
    if (last != &c) {
        live_[slot] = last;
        last->watch_end(watcher(), slot);
    }
    live_.pop_back();
    if (stop_when_empty_ && live_.empty()) loop_.stop();
}

bool listener::shed_one(int listening) {
    if (spare_ < 0) spare_ = open_spare();
    if (spare_ < 0) {
        log_message("sockdispatch: accept: out of descriptors, and no spare one to free");
        return false;
    }
    ::close(spare_);
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        count(&connection_counters::shed);
    }
    spare_ = open_spare();
    return true;
}

}  // namespace sockdispatch
