#include "sockdispatch/dispatcher.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "channel_walk.h"
#include "sockdispatch/diagnostics.h"

// Constructed ahead of every object of default priority, so that a host's
// dispatcher of static storage may register from its constructor whatever
// the link order.
#if defined(__GNUC__) || defined(__clang__)
std::map<int, dispatcher*> dispatcher::channels __attribute__((init_priority(101)));
#else
std::map<int, dispatcher*> dispatcher::channels;
#endif

bool dispatcher::wide_keys = false;

namespace {

// Set while a pass runs, so that a hook's poll, loop1, loop or
// delete_closed_channels does nothing.
bool pass_running = false;

class pass_guard {
public:
    pass_guard() { pass_running = true; }
    ~pass_guard() { pass_running = false; }
    pass_guard(const pass_guard&) = delete;
    pass_guard& operator=(const pass_guard&) = delete;
};

// ---- the sweep ----

// Erases every closed entry and takes the snapshot the two walks after it
// step: while looking for closed entries when there is none, as in most
// passes, else from what the erasing left.
void sweep_closed_channels() {
    if (snapshot_unless_closed()) return;
    channel_map& map = dispatcher::channels;
    std::size_t closed = 0;
    for (const auto& entry : map) {
        if (entry.second->closed) {
            srv_dbgprintf("Channel being deleted now\n");
            ++closed;
        }
    }
    // Erasing only after the walk keeps every line ahead of the first erase.
    for (auto it = map.begin(); closed != 0 && it != map.end();) {
        if (it->second->closed) {
            it = map.erase(it);
            --closed;
        } else {
            ++it;
        }
    }
    take_snapshot();  // of the map the erasing left
}

// ---- the interest walk ----

// One question to one entry: 1, with the key marked and traced, on yes.
int ask_read(dispatcher* d, int fd, fd_set& readers) {
    if (!d->readable()) return 0;
    mark(readers, fd);
    srv_internal_dbgprintf(" r %d", fd);
    return 1;
}
int ask_write(dispatcher* d, int fd, fd_set& writers) {
    if (!d->writable()) return 0;
    mark(writers, fd);
    srv_internal_dbgprintf(" w %d", fd);
    return 1;
}

// The interest walk over the map itself, from `start` on; `read_asked` when
// the entry there has been asked readable already. Returns the count asked.
int ask_map(channel_map::iterator start, bool read_asked, fd_set& readers, fd_set& writers) {
    channel_map& map = dispatcher::channels;
    int count = 0;
    for (walk_position at(start); at.it != map.end(); read_asked = false) {
        const int fd = at.it->first;
        if (!in_range(fd)) {  // only a host writing into the map directly gets here
            ++at.it;
            continue;
        }
        if (!read_asked) {
            count += ask_read(at.it->second, fd, readers);
            if (!at.still_there(fd)) continue;
        }
        count += ask_write(at.it->second, fd, writers);
        if (at.still_there(fd)) ++at.it;
    }
    return count;
}

// Ascending key order: readable, then writable, of every entry. Over the snapshot
// until a hook changes the map; from there over the map, at the same key and
// question, so no hook can tell the two walks apart.
int ask_in_key_order(fd_set& readers, fd_set& writers) {
    channel_map& map = dispatcher::channels;
    if (!snapshot.current()) return ask_map(map.begin(), false, readers, writers);
    int count = 0;
    const map_snapshot::entry* const end = snapshot.end();
    for (const map_snapshot::entry* e = snapshot.begin(); e != end; ++e) {
        const int fd = e->key;
        dispatcher* const d = e->d;
        count += ask_read(d, fd, readers);
        if (!snapshot.current()) {
            snapshot.discard();
            const auto it = map.lower_bound(fd);
            return count + ask_map(it, it != map.end() && it->first == fd, readers, writers);
        }
        count += ask_write(d, fd, writers);
        if (!snapshot.current()) {
            snapshot.discard();
            return count + ask_map(map.upper_bound(fd), false, readers, writers);
        }
    }
    return count;
}

int ask_channels(fd_set& readers, fd_set& writers) {
    srv_internal_dbgprintf("\a");
    const int count = ask_in_key_order(readers, writers);
    srv_internal_dbgprintf("\b");
    return count;
}

// ---- the wait ----

// Select over every key below the limit, on the sets the interest walk
// built; they come back holding the ready descriptors. `err` is select's
// errno, read before the trace after the call can change it.
int wait_for_events(fd_set& readers, fd_set& writers, timeval* timeout, int& err) {
    const int count = ::select(descriptor_limit, &readers, &writers, nullptr, timeout);
    err = errno;
    return count;
}

// A descriptor closed behind the module's back fails every select with
// EBADF; naming it is all the host needs to find the culprit.
void report_closed_descriptors() {
    for (const auto& entry : dispatcher::channels) {
        if (::fcntl(entry.first, F_GETFD) == -1 && errno == EBADF) {
            srv_dbgprintf("dispatcher::poll: fd=%d is registered but not open\n", entry.first);
        }
    }
}

// ---- the dispatch walk ----

// Ascending key order, stopping once the reported events are used up. When
// few entries are ready the walk jumps from one ready key to the next instead
// of stepping through the idle entries between them: those get nothing either
// way, so no hook can tell the two apart. Like the interest walk it steps the
// snapshot until a hook changes the map, then the map from the same key on.
class event_walk {
public:
    event_walk(const fd_set& readers, const fd_set& writers, int count)
        : readers_(readers), writers_(writers), count_(count) {
        constexpr std::size_t sparse = 4;  // entries per event above which jumping pays
        jump_ = count > 0 && static_cast<std::size_t>(count) * sparse < dispatcher::channels.size();
        if (jump_) ready_.fill(readers, writers);
    }

    void run() {
        channel_map& map = dispatcher::channels;
        if (count_ <= 0) return;
        if (!snapshot.current()) return over_map(map.begin(), false);
        const map_snapshot::entry* e = snapshot.begin();
        while (count_ > 0) {
            int fd;
            if (jump_) {
                fd = ready_.next();
                if (fd < 0) return;
                e = snapshot.seek(e, fd);
                if (e == snapshot.end() || e->key != fd) continue;
            } else {
                if (e == snapshot.end()) return;
                fd = e->key;
            }
            if (FD_ISSET(fd, &readers_)) {
                --count_;
                e->d->handle_read_event();
                if (!snapshot.current()) {
                    snapshot.discard();
                    const auto it = map.lower_bound(fd);
                    return over_map(it, it != map.end() && it->first == fd);
                }
            }
            if (FD_ISSET(fd, &writers_)) {
                --count_;
                e->d->handle_write_event();
                if (!snapshot.current()) {
                    snapshot.discard();
                    return over_map(map.upper_bound(fd), false);
                }
            }
            ++e;
        }
    }

private:
    // The walk over the map itself, from `start` on; `read_done` when the
    // entry there has had its read event already.
    void over_map(channel_map::iterator start, bool read_done) {
        channel_map& map = dispatcher::channels;
        walk_position at(start);
        if (read_done) write_event_at(at, at.it->first);
        while (count_ > 0) {
            int fd;
            if (jump_) {
                fd = ready_.next();
                if (fd < 0) break;
                at.it = seek(at.it, fd);
                if (at.it == map.end() || at.it->first != fd) continue;  // a hook erased it
            } else {
                if (at.it == map.end()) break;
                fd = at.it->first;
                if (!in_range(fd)) {
                    ++at.it;
                    continue;
                }
            }
            if (FD_ISSET(fd, &readers_)) {
                --count_;
                at.it->second->handle_read_event();
                if (!at.still_there(fd)) continue;
            }
            write_event_at(at, fd);
        }
    }

    // The rest of the entry under `fd`, `at` on it; `at` moves past it.
    void write_event_at(walk_position& at, int fd) {
        if (FD_ISSET(fd, &writers_)) {
            --count_;
            at.it->second->handle_write_event();
            if (!at.still_there(fd)) return;
        }
        ++at.it;
    }

    const fd_set& readers_;
    const fd_set& writers_;
    int count_;
    bool jump_;
    ready_descriptors ready_;
};

void dispatch_events(const fd_set& readers, const fd_set& writers, int count) {
    event_walk(readers, writers, count).run();
}

}  // namespace

// ---- the pass ----

void dispatcher::poll(timeval* timeout) {
    if (pass_running || channels.empty()) return;
    const pass_guard guard;
    fd_set readers;
    fd_set writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);

    sweep_closed_channels();
    if (channels.empty()) {
        srv_internal_dbgprintf("socket map is empty, should be shutting down\n");
        return;
    }

    int count = ask_channels(readers, writers);
    if (count == 0) {
        srv_internal_dbgprintf("selecting() on no channels, should be shutting down %d FD's set\n", 0);
        return;
    }

    srv_internal_dbgprintf("calling select() with %d FD's set\n", count);
    int select_errno = 0;
    count = wait_for_events(readers, writers, timeout, select_errno);
    srv_internal_dbgprintf("select : %d, channels.size() %d\n", count, static_cast<int>(channels.size()));
    if (count < 0) {  // the sets are undefined now: dispatch nothing
        if (select_errno == EBADF) report_closed_descriptors();
        return;
    }

    dispatch_events(readers, writers, count);
}

int dispatcher::loop1(timeval* timeout) {
    if (pass_running || channels.empty()) return 0;
    poll(timeout);
    return 1;
}

void dispatcher::loop(timeval* timeout) {
    if (pass_running) return;
    while (!channels.empty()) poll(timeout);
}

// ---- hooks and event entry points ----

bool dispatcher::readable() { return false; }
bool dispatcher::writable() { return false; }
void dispatcher::handle_connect() {}
void dispatcher::handle_read() {}
void dispatcher::handle_write() {}
void dispatcher::handle_close() {}
void dispatcher::handle_accept() {}
void dispatcher::handle_error(int) {}
dispatcher::~dispatcher() = default;

void dispatcher::handle_read_event() {
    if (accepting) {
        connected = true;
        handle_accept();
    } else {
        if (!connected) {
            handle_connect();
            connected = true;
        }
        handle_read();
    }
}

void dispatcher::handle_write_event() {
    if (!connected) {
        handle_connect();
        connected = true;
    }
    write_blocked = false;
    handle_write();
}

// ---- transfer and closing ----

namespace {

// The outcomes after which a call can simply be tried again later. EINTR is
// not among them: a non-blocking call is not interrupted, so on a blocking
// descriptor it is the host's signal and its affair.
bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EALREADY || err == EINPROGRESS;
}

// Cuts a request to what an int result can report.
std::size_t reportable(unsigned int length) {
    return length > static_cast<unsigned int>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : length;
}

// Runs the failure sequence and leaves errno as the failed call set it, so
// the caller of send or recv can still read the reason after -1.
void fail(dispatcher& d, int result, int err) {
    d.handle_error(result);
    d.handle_close();
    d.close();
    errno = err;
}

}  // namespace

int dispatcher::send(const char* data, unsigned int length, int flags) {
    const std::size_t n = reportable(length);
    const ssize_t r = flags == 0 ? ::write(fileno, data, n) : ::send(fileno, data, n, flags);
    if (r == static_cast<ssize_t>(length)) {
        write_blocked = false;
        return static_cast<int>(r);
    }
    if (r >= 0) {
        write_blocked = true;
        return static_cast<int>(r);
    }
    const int err = errno;
    if (would_block(err)) {
        write_blocked = true;
        return 0;
    }
    fail(*this, static_cast<int>(r), err);
    return -1;
}

int dispatcher::recv(char* buffer, unsigned int size, int flags) {
    const std::size_t n = reportable(size);
    const ssize_t r = flags == 0 ? ::read(fileno, buffer, n) : ::recv(fileno, buffer, n, flags);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) {
        closed = true;
        handle_close();
        return 0;
    }
    const int err = errno;
    if (would_block(err)) return 0;
    fail(*this, static_cast<int>(r), err);
    return -1;
}

void dispatcher::close() {
    srv_internal_dbgprintf("closing channel #%d\n", fileno);
    if (::close(fileno) < 0) {
        const int err = errno;
        srv_dbgprintf("Fileno %d not closed: %s\n", fileno, std::strerror(err));
        errno = err;
    } else {
        srv_dbgprintf("Fileno %d closed properly\n", fileno);
    }
    closed = true;
}

// ---- socket set-up ----

static_assert(std::is_same<socklen_t, unsigned int>::value,
              "accept hands the caller's length to the system as is");

bool dispatcher::create_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type, protocol);
    if (fd == -1) return false;
    if (!in_range(fd) && !dispatcher::wide_keys) {  // it could never take part in a pass
        ::close(fd);
        errno = EMFILE;
        return false;
    }
    fileno = fd;
    set_blocking(false);
    srv_dbgprintf("dispatcher::create_socket: new socket fd=%d\n", fd);
    add_channel();
    return true;
}

int dispatcher::set_blocking(bool blocking) {
    const int flags = ::fcntl(fileno, F_GETFL, 0);
    // Writing back a failed read's -1 would switch on every status flag.
    if (flags == -1) return -1;
    return ::fcntl(fileno, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

int dispatcher::bind(const sockaddr* address, unsigned int length) { return ::bind(fileno, address, length); }

int dispatcher::listen(unsigned int backlog) {
    accepting = true;
    return ::listen(fileno, static_cast<int>(backlog));
}

int dispatcher::accept(sockaddr* address, unsigned int* length) { return ::accept(fileno, address, length); }

int dispatcher::connect(const sockaddr* address, unsigned int length) {
    if (::connect(fileno, address, length) == 0) {
        connected = true;
        handle_connect();
        return 0;
    }
    return would_block(errno) ? 0 : -1;
}

// ---- registration and maintenance ----

void dispatcher::add_channel() {
    if (!in_range(fileno) && !(wide_keys && fileno >= 0)) {
        srv_dbgprintf("dispatcher::add_channel: fd=%d is outside 0..%d, not registered\n", fileno,
                      descriptor_limit - 1);
        return;
    }
    auto placed = channels.insert_or_assign(fileno, this);
    if (placed.second) ++keys_inserted;
    snapshot.discard();  // a new key or a replaced dispatcher: the walks go back to the map
}

void dispatcher::set_fileno(int fd, bool is_connected) {
    fileno = fd;
    connected = is_connected;
    add_channel();
}

void dispatcher::delete_closed_channels() {
    if (pass_running) return;
    sweep_closed_channels();
}

void dispatcher::dump_channels() {
    std::cerr << "[";
    bool first = true;
    for (const auto& entry : channels) {
        if (!first) std::cerr << ":";
        std::cerr << entry.first;
        first = false;
    }
    std::cerr << "]" << std::endl;
}
