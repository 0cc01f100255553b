#include "sockdispatch/dispatcher.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "sockdispatch/diagnostics.h"

static_assert(std::is_same<socklen_t, unsigned int>::value,
              "accept hands the caller's length to the system as is");

// Constructed ahead of every object of default priority, so that a host's
// dispatcher of static storage may register from its constructor whatever
// the link order.
#if defined(__GNUC__) || defined(__clang__)
std::map<int, dispatcher*> dispatcher::channels __attribute__((init_priority(101)));
#else
std::map<int, dispatcher*> dispatcher::channels;
#endif

namespace {

using channel_map = std::map<int, dispatcher*>;

// Every key must index an fd_set; select is always asked about all of them.
constexpr int descriptor_limit = FD_SETSIZE;

bool in_range(int fd) { return fd >= 0 && fd < descriptor_limit; }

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

// New keys entered by add_channel. With the map's size it tells a walk
// whether a hook erased anything, so the walk can keep its position
// instead of looking its key up again after every call.
std::size_t keys_inserted = 0;

bool pass_running = false;

class pass_guard {
public:
    pass_guard() { pass_running = true; }
    ~pass_guard() { pass_running = false; }
    pass_guard(const pass_guard&) = delete;
    pass_guard& operator=(const pass_guard&) = delete;
};

// A walk's place in `channels` that survives hooks erasing entries. Erasing
// shrinks the map without a new key from add_channel, so the difference of
// the two stays put until something is erased; only then does the walk look
// its key up again.
class walk_position {
public:
    explicit walk_position(channel_map::iterator start) : it(start) {}

    // After a hook: true when the entry under `key` is still there, with `it`
    // on it; false when the hook erased it, with `it` on the next key.
    bool still_there(int key) {
        if (balance() == expected_) return true;
        it = dispatcher::channels.lower_bound(key);
        expected_ = balance();
        return it != dispatcher::channels.end() && it->first == key;
    }

    channel_map::iterator it;

private:
    static std::size_t balance() { return dispatcher::channels.size() - keys_inserted; }
    std::size_t expected_ = balance();
};

// The in-range entries of `channels` in key order, copied by the sweep's walk,
// which reads every entry anyway. The interest and dispatch walks step this
// flat array instead of the tree for as long as it matches the map. A hook
// changes the map by erasing, which shrinks it, or through add_channel, which
// discards the snapshot; either way the size no longer matches the one sealed.
// Static storage: no pass allocates.
class map_snapshot {
public:
    struct entry {
        int key;
        dispatcher* d;
    };

    entry* start_filling() {
        discard();
        return slots_;
    }
    void seal(const entry* end) {
        size_ = static_cast<std::size_t>(end - slots_);
        sealed_size_ = dispatcher::channels.size();
    }
    bool current() const { return dispatcher::channels.size() == sealed_size_; }
    void discard() { sealed_size_ = static_cast<std::size_t>(-1); }  // no map is that large

    const entry* begin() const { return slots_; }
    const entry* end() const { return slots_ + size_; }

    // The first entry at `fd` or above, from `from` on: by steps when the key
    // is near, else by halving.
    const entry* seek(const entry* from, int fd) const {
        constexpr int near = 4;
        if (from != end() && fd - from->key > near)
            return std::lower_bound(from, end(), fd, [](const entry& e, int key) { return e.key < key; });
        while (from != end() && from->key < fd) ++from;
        return from;
    }

private:
    entry slots_[descriptor_limit] = {};  // keys are distinct and in range: they fit
    std::size_t size_ = 0;
    std::size_t sealed_size_ = 0;
};

map_snapshot snapshot;

// ++it and --it for the sweep's walk, from one entry to the next, never to or
// from the end. libstdc++ takes each step in an out-of-line call, which keeps
// the compiler from interleaving the walk's two halves (below); its node links
// are public in <map>, so the steps are taken here.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
using tree_node = std::_Rb_tree_node_base;

channel_map::iterator next_entry(channel_map::iterator it) {
    tree_node* x = it._M_node;
    if (x->_M_right != nullptr) {  // the leftmost node of the right subtree
        x = x->_M_right;
        while (x->_M_left != nullptr) x = x->_M_left;
        return channel_map::iterator(x);
    }
    tree_node* up = x->_M_parent;  // else the first ancestor it is left of
    while (x == up->_M_right) {
        x = up;
        up = up->_M_parent;
    }
    return channel_map::iterator(up);
}

channel_map::iterator previous_entry(channel_map::iterator it) {
    tree_node* x = it._M_node;
    if (x->_M_left != nullptr) {  // the rightmost node of the left subtree
        x = x->_M_left;
        while (x->_M_right != nullptr) x = x->_M_right;
        return channel_map::iterator(x);
    }
    tree_node* up = x->_M_parent;  // else the first ancestor it is right of
    while (x == up->_M_left) {
        x = up;
        up = up->_M_parent;
    }
    return channel_map::iterator(up);
}
#else
channel_map::iterator next_entry(channel_map::iterator it) { return ++it; }
channel_map::iterator previous_entry(channel_map::iterator it) { return --it; }
#endif

void take_snapshot() {
    map_snapshot::entry* out = snapshot.start_filling();
    for (const auto& entry : dispatcher::channels)
        if (in_range(entry.first)) *out++ = {entry.first, entry.second};
    snapshot.seal(out);
}

// The sweep's walk while it finds nothing closed: true, with the snapshot
// taken and sealed, when no entry is closed; false at the first closed one.
// Out-of-range keys, which only a host writing into the map has, sort before
// 0 and from the limit on; the snapshot is the run between, walked from both
// ends at once: each step of a tree walk waits for the one before, and two
// walks overlap their waits.
bool snapshot_unless_closed() {
    channel_map& map = dispatcher::channels;
    const auto first = map.lower_bound(0);
    const auto past = map.lower_bound(descriptor_limit);
    std::size_t outside = 0;
    for (auto it = map.begin(); it != first; ++it, ++outside)
        if (it->second->closed) return false;
    for (auto it = past; it != map.end(); ++it, ++outside)
        if (it->second->closed) return false;

    map_snapshot::entry* low = snapshot.start_filling();
    map_snapshot::entry* const end = low + (map.size() - outside);
    map_snapshot::entry* high = end;
    if (low != high) {
        auto up = first;
        auto down = std::prev(past);
        for (;;) {  // both ends filled towards the middle, up and down on the entries for them
            if (up->second->closed) return false;
            *low++ = {up->first, up->second};
            if (low == high) break;
            if (down->second->closed) return false;
            *--high = {down->first, down->second};
            if (low == high) break;
            up = next_entry(up);
            down = previous_entry(down);
        }
    }
    snapshot.seal(end);
    return true;
}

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

// FD_SET for a key known to be in range: as unsigned, its word index needs
// no fix-up for negative numbers.
void mark(fd_set& set, int fd) { FD_SET(static_cast<unsigned>(fd), &set); }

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

// A descriptor closed behind the module's back fails every select with
// EBADF; naming it is all the host needs to find the culprit.
void report_closed_descriptors() {
    for (const auto& entry : dispatcher::channels) {
        if (::fcntl(entry.first, F_GETFD) == -1 && errno == EBADF) {
            srv_dbgprintf("dispatcher::poll: fd=%d is registered but not open\n", entry.first);
        }
    }
}

// The descriptors select left in either set, in ascending order. Reading the
// sets word by word assumes the Linux layout (bit fd % W of word fd / W);
// it lets the walk jump over the idle entries instead of stepping through them.
class ready_descriptors {
public:
    void fill(const fd_set& readers, const fd_set& writers) {
        static_assert(sizeof(fd_set) == sizeof words_, "an fd_set is FD_SETSIZE bits");
        word w[word_count];
        std::memcpy(words_, &readers, sizeof words_);
        std::memcpy(w, &writers, sizeof w);
        for (int i = 0; i < word_count; ++i) words_[i] |= w[i];
    }
    // The next ready descriptor, or -1 once there is none.
    int next() {
        for (; at_ < word_count; ++at_) {
            if (words_[at_] != 0) {
                const int bit = __builtin_ctzl(words_[at_]);
                words_[at_] &= words_[at_] - 1;
                return at_ * word_bits + bit;
            }
        }
        return -1;
    }

private:
    using word = unsigned long;
    static constexpr int word_bits = 8 * sizeof(word);
    static constexpr int word_count = descriptor_limit / word_bits;
    word words_[word_count];  // filled only for a walk that jumps
    int at_ = 0;
};

// Moves `it` to the entry for `fd`, or to the first key above it: by steps
// from the held position when the key is near, else by one lookup. Keys are
// distinct, so a key at most `near` above the held one is at most `near` steps on.
channel_map::iterator seek(channel_map::iterator it, int fd) {
    constexpr int near = 4;
    channel_map& map = dispatcher::channels;
    if (it == map.end() || fd - it->first > near) return map.lower_bound(fd);
    while (it != map.end() && it->first < fd) ++it;
    return it;
}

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

// ---- object and channel map ----

bool dispatcher::readable() { return false; }
bool dispatcher::writable() { return false; }
void dispatcher::handle_connect() {}
void dispatcher::handle_read() {}
void dispatcher::handle_write() {}
void dispatcher::handle_close() {}
void dispatcher::handle_accept() {}
void dispatcher::handle_error(int) {}
dispatcher::~dispatcher() = default;

void dispatcher::add_channel() {
    if (!in_range(fileno)) {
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
    count = ::select(descriptor_limit, &readers, &writers, nullptr, timeout);
    const int select_errno = errno;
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

bool dispatcher::create_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type, protocol);
    if (fd == -1) return false;
    if (!in_range(fd)) {  // it could never take part in a pass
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
