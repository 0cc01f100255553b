// Model-based fuzzing of the channel map and the pass. An input is a list of
// host actions on a few probe dispatchers and socketpairs; after each action
// the harness replays it on a small model of the module and traps on the
// first difference in the hooks called (with the flags they saw), the lines
// printed, the results returned, the channel map and the flags.
//
// The module's system calls are observed at the linker's --wrap seam: the
// model takes their raw outcomes (and select's answer) from there, so it
// predicts everything the module decides without predicting the kernel.
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sockdispatch/diagnostics.h"
#include "sockdispatch/dispatcher.h"

namespace {

// ---- raw outcomes of the module's system calls

enum class sys { read, write, send, recv, close, select };

// The outcome of one system call as the wrapper saw it. For select, `fd` holds the first argument,
// the descriptor limit, and the four sets hold what was asked and what came back; for other calls
// the sets stay zero. `size` is 0 for close and select.
struct raw_call {
    sys call;
    int fd;
    std::size_t size;
    long result;
    int err;
    fd_set asked_r, asked_w, got_r, got_w;
};

// The harness calls read, write and close itself, on the peers for example. This flag is raised
// just around calls into the module, so those other calls stay out of `raws`.
bool recording = false;
std::vector<raw_call> raws;
// Index of the next entry the model has to account for. After each action it must equal
// raws.size(), or the module made a call the model did not expect.
std::size_t raws_used = 0;

void note_raw(sys call, int fd, std::size_t size, long result, int err) {
    if (!recording) return;
    raw_call c{};
    c.call = call;
    c.fd = fd;
    c.size = size;
    c.result = result;
    c.err = err;
    raws.push_back(c);
}

}  // namespace

extern "C" {
// With --wrap, the linker sends references to read to __wrap_read and resolves __real_read to the
// original function; the other names work the same way.
ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __real_write(int fd, const void* buf, size_t n);
ssize_t __real_send(int fd, const void* buf, size_t n, int flags);
ssize_t __real_recv(int fd, void* buf, size_t n, int flags);
int __real_close(int fd);
int __real_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t);

ssize_t __wrap_read(int fd, void* buf, size_t n) {
    const ssize_t r = __real_read(fd, buf, n);
    // errno is saved before the note is taken, because growing the vector may allocate and change
    // it, and put back afterwards, because the module decides by it. The other wrappers do the
    // same.
    const int err = errno;
    note_raw(sys::read, fd, n, r, err);
    errno = err;
    return r;
}
ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    const ssize_t r = __real_write(fd, buf, n);
    const int err = errno;
    note_raw(sys::write, fd, n, r, err);
    errno = err;
    return r;
}
ssize_t __wrap_send(int fd, const void* buf, size_t n, int flags) {
    const ssize_t r = __real_send(fd, buf, n, flags);
    const int err = errno;
    note_raw(sys::send, fd, n, r, err);
    errno = err;
    return r;
}
ssize_t __wrap_recv(int fd, void* buf, size_t n, int flags) {
    const ssize_t r = __real_recv(fd, buf, n, flags);
    const int err = errno;
    note_raw(sys::recv, fd, n, r, err);
    errno = err;
    return r;
}
int __wrap_close(int fd) {
    const int r = __real_close(fd);
    const int err = errno;
    note_raw(sys::close, fd, 0, r, err);
    errno = err;
    return r;
}
int __wrap_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t) {
    // select overwrites its sets in place, so the question has to be copied before the call. Both
    // pointers are dereferenced here and must not be null.
    fd_set asked_r = *r;
    fd_set asked_w = *w;
    const int result = __real_select(n, r, w, e, t);
    const int err = errno;
    // raws.back() is this call's entry only when note_raw has really added one, hence the test out
    // here as well.
    if (recording) {
        note_raw(sys::select, n, 0, result, err);
        raws.back().asked_r = asked_r;
        raws.back().asked_w = asked_w;
        raws.back().got_r = *r;
        raws.back().got_w = *w;
    }
    errno = err;
    return result;
}
}

namespace {

// The trap ends the process abnormally, which the fuzzer reports as a crash and keeps the input
// for.
[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "model mismatch: %s\n", what);
    __builtin_trap();
}

// ---- the event log: hooks, lines and results, as the run produced them

std::vector<std::string> actual;
// Filled by the model in the same text form as `actual`, so that a comparison of strings covers
// hooks, lines and results together with their order.
std::vector<std::string> expected;

// Text beyond 511 characters is cut. The model formats its lines through this function too, so
// both sides are cut at the same place.
std::string printed(const char* format, va_list args) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    return buf;
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    va_list args;
    va_start(args, f);
    std::string s = printed(f, args);
    va_end(args);
    return s;
}

// An fd_set has room for the descriptors 0 to 1023. Any other key must be kept away from FD_SET
// and FD_ISSET, which would index outside the set.
constexpr int limit = 1024;
bool in_range(int fd) { return fd >= 0 && fd < limit; }

// EINTR is not in this list, so an interrupted call counts as a hard failure and leads to the
// close sequence.
bool would_block(int err) { return err == EAGAIN || err == EALREADY || err == EINPROGRESS; }

// Descriptor numbers an input can name: the module's ends of the socketpairs,
// then numbers the module must refuse or that are never open.
constexpr int slots = 10;
// The numbers 900 to 909 and 950 to 959 lie well above the low ones the system hands out first, so
// pool and runtime do not collide, and all are below the limit.
constexpr int slot_base = 900;
constexpr int peer_base = 950;
int number(std::uint8_t b) {
    static constexpr int odd[] = {-1, 1023, 1024, 5000};
    // The remainder runs from 0 to 13: 0 to 9 give 900 to 909, the rest pick from `odd`. A byte of
    // 25 leaves 11, hence odd[1] = 1023, which is in range but not open; -1, 1024 and 5000 are out
    // of range.
    const int k = b % (slots + 4);
    return k < slots ? slot_base + k : odd[k - slots];
}

// The order must match hook_names, which is indexed by these values.
enum hook_id { h_readable, h_writable, h_connect, h_read, h_write, h_close, h_accept, h_error };
const char* const hook_names[] = {"readable", "writable", "connect", "read",
                                  "write",    "close",    "accept",  "error"};

// The defaults have to equal the state of a newly made dispatcher: the model starts from them, and
// compare checks every field after each action.
struct flags {
    int fileno = -1;
    bool accepting = false, connected = false, closed = false, write_blocked = false;
};

std::string flag_text(const flags& f) {
    return format("fd=%d a%d c%d x%d b%d", f.fileno, f.accepting, f.connected, f.closed, f.write_blocked);
}

// What a hook does when it runs (one queued action per hook call).
struct action {
    std::uint8_t op = 0, a = 0, b = 0, c = 0;
};

constexpr int probes = 6;
// The answers of the real probes. The model keeps its own copy, because a queued action may change
// them halfway through the real pass, before the model has replayed the start of it.
bool want_r[probes], want_w[probes];
// Used by both sides in turn: real_side sets it around the module's pass, model_poll around the
// replayed one.
bool in_pass = false;
// The module itself must not register such keys, so compare accepts one outside the range only if
// it is listed here.
std::set<int> direct_keys;  // out-of-range keys the host wrote into the map itself

// ---- the real side

struct probe;
std::unique_ptr<probe> real[probes];
std::deque<action> real_queue;
// 32768 bytes, enough for the largest send (19982) and the largest peer write (1 + 255 * 64 =
// 16321).
char data[1 << 15];

void real_action(const action& x, probe* self);

// A dispatcher that logs each hook with the flags it sees and then runs one queued action. That
// lets an input change the map, close descriptors or throw from the middle of a pass.
struct probe : dispatcher {
    int id = 0;
    flags now() const { return {fileno, accepting, connected, closed, write_blocked}; }
    void enter(hook_id h, const char* extra = "") {
        actual.push_back(format("H %d %s %s%s", id, hook_names[h], flag_text(now()).c_str(), extra));
        if (real_queue.empty()) return;
        // The action is taken off the queue before it runs. It may cause further hooks, and those
        // must get the next action and not this one again.
        const action x = real_queue.front();
        real_queue.pop_front();
        real_action(x, this);
    }
    bool readable() override {
        enter(h_readable);
        // Read after enter, so a change made by the action of this very hook already counts.
        // model_poll reads its copy at the same point.
        return want_r[id];
    }
    bool writable() override {
        enter(h_writable);
        return want_w[id];
    }
    void handle_connect() override { enter(h_connect); }
    void handle_read() override { enter(h_read); }
    void handle_write() override { enter(h_write); }
    void handle_close() override { enter(h_close); }
    void handle_accept() override { enter(h_accept); }
    void handle_error(int r) override {
        // errno is copied first, since building the log text could change it.
        const int err = errno;
        enter(h_error, format(" r=%d errno=%d", r, err).c_str());
    }
};

void real_result(int r) { actual.push_back(r < 0 ? format("R %d errno=%d", r, errno) : format("R %d", r)); }

// At most 69, so it fits the 80-byte buffers of the callers. 0 is possible too and makes the read
// look like an end of stream.
unsigned int recv_size(std::uint8_t b) { return b % 70; }
// Spreads one byte over 0 to 19982. For example 206 gives 19982, while 207 gives 20079 and wraps
// to 79. Large sizes overrun the small send buffer and produce short writes.
unsigned int send_size(std::uint8_t b) { return (b * 97u) % 20000; }
int recv_flags(std::uint8_t c) { return c & 1 ? MSG_DONTWAIT : 0; }
int send_flags(std::uint8_t c) { return c & 1 ? MSG_NOSIGNAL : 0; }

enum hook_op {
    k_nothing,
    k_register,
    k_close,
    k_set_closed,
    k_erase,
    k_recv,
    k_send,
    k_nested,
    k_want,
    k_throw,
    k_hook_ops
};

// A hook's exception leaves the pass; both sides catch it at the top.
struct hook_thrown {};

void real_action(const action& x, probe* self) {
    probe& o = *real[x.a % probes];
    // The low four bits give 0 to 15 and the remainder folds them onto ten operations, so 10 to 15
    // repeat the first six. The model has to decode in the same way.
    switch ((x.op & 15) % k_hook_ops) {
        case k_register:
            o.set_fileno(number(x.b), x.c & 1);
            break;
        case k_close:
            o.close();
            break;
        case k_set_closed:
            o.closed = true;
            break;
        case k_erase:
            dispatcher::channels.erase(number(x.b));
            break;
        case k_recv: {
            char buf[80];
            // Transfers run on the probe whose hook is active, not on the one chosen by x.a; only
            // that choice is shared with the model, through `self`.
            real_result(self->recv(buf, recv_size(x.b), recv_flags(x.c)));
            break;
        }
        case k_send:
            real_result(self->send(data, send_size(x.b), send_flags(x.c)));
            break;
        case k_nested:
            // Inside a pass all four calls must leave no trace: no line, no hook, and 0 from
            // loop1. The model therefore expects a single "R 0" for the whole group.
            if (in_pass) {  // outside a pass these would run real passes
                timeval zero{0, 0};
                dispatcher::poll(&zero);
                real_result(dispatcher::loop1(&zero));
                dispatcher::loop(&zero);
                dispatcher::delete_closed_channels();
            }
            break;
        case k_want:
            want_r[x.a % probes] = x.b & 1;
            want_w[x.a % probes] = x.b & 2;
            break;
        case k_throw:
            throw hook_thrown{};
        default:
            break;
    }
}

// ---- the model

struct model_state {
    flags obj[probes];
    // Ordered by key like the module's map, so both walks go in ascending order and compare can
    // step through the two side by side.
    std::map<int, int> map;  // key -> probe id
    std::deque<action> queue;
    bool want_r[probes], want_w[probes];
} m;

void model_action(const action& x, int self);

// The prefixes match those that srv_dbgprintf and srv_internal_dbgprintf put in front, so a line
// sent to the wrong one of the two shows up as a difference.
void expect_line(bool dbg, const std::string& text) { expected.push_back((dbg ? "D " : "I ") + text); }

void model_hook(int id, hook_id h, const std::string& extra = "") {
    // Same order as probe::enter: log the flags first, then take one action and run it. A
    // different order would show the flags after the action.
    expected.push_back(
        format("H %d %s %s%s", id, hook_names[h], flag_text(m.obj[id]).c_str(), extra.c_str()));
    if (m.queue.empty()) return;
    const action x = m.queue.front();
    m.queue.pop_front();
    model_action(x, id);
}

const raw_call& next_raw(sys call, int fd) {
    // The model consumes the recorded calls strictly in order. A missing call, another kind of
    // call or another descriptor stops the run here, before a wrong outcome could be used for
    // predictions.
    if (raws_used >= raws.size()) mismatch("the module made fewer system calls");
    const raw_call& c = raws[raws_used++];
    if (c.call != call || c.fd != fd) mismatch("the module made another system call");
    return c;
}

void model_add(int id) {
    const int fd = m.obj[id].fileno;
    if (!in_range(fd)) {
        expect_line(
            true, format("dispatcher::add_channel: fd=%d is outside 0..%d, not registered\n", fd, limit - 1));
        return;
    }
    // Registering under a key that is taken replaces the probe there. The earlier one keeps its
    // fileno but is no longer reached through this key.
    m.map[fd] = id;
}

void model_close(int id) {
    flags& f = m.obj[id];
    // This line comes before the system call and the result line after it. `closed` is set at the
    // end whether or not the close succeeded.
    expect_line(false, format("closing channel #%d\n", f.fileno));
    const raw_call& c = next_raw(sys::close, f.fileno);
    if (c.result < 0) {
        expect_line(true, format("Fileno %d not closed: %s\n", f.fileno, std::strerror(c.err)));
    } else {
        expect_line(true, format("Fileno %d closed properly\n", f.fileno));
    }
    f.closed = true;
}

// The failure sequence: errno is as the call left it in handle_error and
// again when the operation returns.
std::string model_fail(int id, long r, int err) {
    // The hooks may run actions that change this probe, even its fileno. model_close therefore
    // looks the number up again after both of them, while the errno returned is still the one of
    // the original failure.
    model_hook(id, h_error, format(" r=%ld errno=%d", r, err));
    model_hook(id, h_close);
    model_close(id);
    return format("R -1 errno=%d", err);
}

std::string model_recv(int id, unsigned int size, int fl) {
    const raw_call& c = next_raw(fl == 0 ? sys::read : sys::recv, m.obj[id].fileno);
    if (c.size != size) mismatch("recv asked for another size");
    const long r = c.result;
    const int err = c.err;
    if (r > 0) return format("R %ld", r);
    if (r == 0) {
        // Set before the hook, so handle_close logs x1 on this path. In model_fail it logs x0,
        // unless something set the flag earlier, because the close comes after the hooks.
        m.obj[id].closed = true;
        model_hook(id, h_close);
        return "R 0";
    }
    if (would_block(err)) return "R 0";
    return model_fail(id, r, err);
}

std::string model_send(int id, unsigned int size, int fl) {
    const raw_call& c = next_raw(fl == 0 ? sys::write : sys::send, m.obj[id].fileno);
    if (c.size != size) mismatch("send asked for another size");
    const long r = c.result;
    const int err = c.err;
    // Tested before the short-write case, so that size 0 with result 0 counts as complete and
    // clears the flag. With size 500 and result 200, the next branch returns 200 and sets it.
    if (r == static_cast<long>(size)) {
        m.obj[id].write_blocked = false;
        return format("R %ld", r);
    }
    if (r >= 0) {
        m.obj[id].write_blocked = true;
        return format("R %ld", r);
    }
    if (would_block(err)) {
        m.obj[id].write_blocked = true;
        return "R 0";
    }
    return model_fail(id, r, err);
}

void model_sweep() {
    // Two walks, because the module prints all its lines before it erases the first entry; one
    // combined walk would say nothing about that order.
    for (const auto& e : m.map)
        if (m.obj[e.second].closed) expect_line(true, "Channel being deleted now\n");
    for (auto it = m.map.begin(); it != m.map.end();) {
        if (m.obj[it->second].closed) {
            it = m.map.erase(it);
        } else {
            ++it;
        }
    }
}

void model_read_event(int id) {
    flags& f = m.obj[id];
    // A listening probe gets handle_accept in place of handle_read, with `connected` already set
    // when the hook runs.
    if (f.accepting) {
        f.connected = true;
        model_hook(id, h_accept);
        return;
    }
    if (!f.connected) {
        // The flag is set after handle_connect, so that hook still logs c0 and the handle_read
        // that follows logs c1. If the connect hook throws, the flag stays false.
        model_hook(id, h_connect);
        m.obj[id].connected = true;
    }
    model_hook(id, h_read);
}

void model_write_event(int id) {
    if (!m.obj[id].connected) {
        model_hook(id, h_connect);
        m.obj[id].connected = true;
    }
    // Cleared before the hook, so a send from inside handle_write that falls short can set it
    // again and have it last.
    m.obj[id].write_blocked = false;
    model_hook(id, h_write);
}

// The next key after `key` in the map as it is now: entries added above the
// walk's position are reached, those below it are not, erased ones vanish.
bool next_key(int& key) {
    auto it = m.map.upper_bound(key);
    if (it == m.map.end()) return false;
    key = it->first;
    return true;
}

bool first_key(int& key) {
    if (m.map.empty()) return false;
    key = m.map.begin()->first;
    return true;
}

void model_poll() {
    // A nested pass and a pass over an empty map end without any output. The line about an empty
    // map below belongs to the case where the sweep removed the last entry.
    if (in_pass || m.map.empty()) return;
    // Cleared by a destructor because a hook may throw out of the pass; a flag left set would make
    // the next pass look nested.
    struct pass_flag {
        pass_flag() { in_pass = true; }
        ~pass_flag() { in_pass = false; }
    } flag;
    model_sweep();
    if (m.map.empty()) {
        expect_line(false, "socket map is empty, should be shutting down\n");
        return;
    }
    expect_line(false, "\a");
    std::set<int> ask_r, ask_w;
    int count = 0;
    int key = 0;
    for (bool more = first_key(key); more; more = next_key(key)) {
        // Keys written directly into the map can lie outside the range. Their probes are not asked
        // and get no event, but the entries stay.
        if (!in_range(key)) continue;
        // The probe is remembered before its hook runs, since the hook may put another one under
        // this key. The answer still comes from the one that was asked.
        const int asked = m.map[key];
        model_hook(asked, h_readable);
        // The answers come from the probe asked, as its hook left them.
        if (m.want_r[asked]) {
            ask_r.insert(key);
            ++count;
            expect_line(false, format(" r %d", key));
        }
        // If the first hook erased the entry, nobody is asked about writing. If it replaced the
        // entry, the lookup below asks the newcomer.
        if (m.map.count(key) == 0) continue;
        const int asked_w = m.map[key];
        model_hook(asked_w, h_writable);
        if (m.want_w[asked_w]) {
            ask_w.insert(key);
            ++count;
            expect_line(false, format(" w %d", key));
        }
    }
    expect_line(false, "\b");
    if (count == 0) {
        // Nothing wants an event, so the pass ends without calling select, and a recorded select
        // would be a mismatch.
        expect_line(false, "selecting() on no channels, should be shutting down 0 FD's set\n");
        return;
    }
    expect_line(false, format("calling select() with %d FD's set\n", count));
    const raw_call& sel = next_raw(sys::select, limit);
    // The sets are compared bit by bit over the whole range, which catches a descriptor the module
    // added without being asked to as well as one it forgot.
    for (int fd = 0; fd < limit; ++fd) {
        if (FD_ISSET(fd, &sel.asked_r) != (ask_r.count(fd) != 0)) mismatch("read set differs");
        if (FD_ISSET(fd, &sel.asked_w) != (ask_w.count(fd) != 0)) mismatch("write set differs");
        if (FD_ISSET(fd, &sel.got_r) && !ask_r.count(fd)) mismatch("select reported an unasked read");
        if (FD_ISSET(fd, &sel.got_w) && !ask_w.count(fd)) mismatch("select reported an unasked write");
    }
    // From here on `count` is the number of ready events that select reported, or -1.
    count = static_cast<int>(sel.result);
    expect_line(false, format("select : %d, channels.size() %d\n", count, static_cast<int>(m.map.size())));
    if (count < 0) {
        // The check runs after the real pass has ended, but nothing has touched the descriptors
        // since its select failed, so fcntl gives the answers the module got. Keys outside the
        // range are included: -1 is reported as not open.
        if (sel.err == EBADF)
            for (const auto& e : m.map)
                if (::fcntl(e.first, F_GETFD) == -1 && errno == EBADF)
                    expect_line(true,
                                format("dispatcher::poll: fd=%d is registered but not open\n", e.first));
        return;
    }
    const fd_set got_r = sel.got_r;
    const fd_set got_w = sel.got_w;
    // select counts a descriptor that is ready both ways twice, and so does the countdown here.
    // The walk ends as soon as all reported events are used up.
    for (bool more = first_key(key); more && count > 0; more = next_key(key)) {
        if (!in_range(key)) continue;
        if (FD_ISSET(key, &got_r)) {
            --count;
            model_read_event(m.map[key]);
            // An entry erased by its own read event loses its write event. The event is not
            // counted down then, so the walk may go on to the end of the map without finding more.
            if (m.map.count(key) == 0) continue;
        }
        if (FD_ISSET(key, &got_w)) {
            --count;
            // Looked up again at this moment: if the read hook registered another probe under the
            // key, that one gets the write event.
            model_write_event(m.map[key]);
        }
    }
}

void model_action(const action& x, int self) {
    const int o = x.a % probes;
    switch ((x.op & 15) % k_hook_ops) {
        case k_register:
            // Number and flag change even when the key is out of range and model_add refuses it.
            m.obj[o].fileno = number(x.b);
            m.obj[o].connected = x.c & 1;
            model_add(o);
            break;
        case k_close:
            model_close(o);
            break;
        case k_set_closed:
            m.obj[o].closed = true;
            break;
        case k_erase:
            m.map.erase(number(x.b));
            break;
        case k_recv:
            expected.push_back(model_recv(self, recv_size(x.b), recv_flags(x.c)));
            break;
        case k_send:
            expected.push_back(model_send(self, send_size(x.b), send_flags(x.c)));
            break;
        case k_nested:
            // This stands for the result of loop1; the other three calls in real_action leave
            // nothing in the log.
            if (in_pass) expected.push_back("R 0");
            break;
        case k_want:
            m.want_r[o] = x.b & 1;
            m.want_w[o] = x.b & 2;
            break;
        case k_throw:
            throw hook_thrown{};
        default:
            break;
    }
}

// ---- descriptors

// Open sockets below 1024: the harness makes nothing else, and the pipes
// that the sanitizers' symbolizer opens now and then are not counted.
int open_descriptors() {
    static pollfd fds[limit];
    // With no events requested, poll still reports POLLNVAL for numbers that are not open, so one
    // call sorts out the whole range before fstat looks for sockets.
    for (int i = 0; i < limit; ++i) fds[i] = {i, 0, 0};
    ::poll(fds, limit, 0);
    int n = 0;
    struct stat st;
    for (const auto& p : fds)
        if (!(p.revents & POLLNVAL) && ::fstat(p.fd, &st) == 0 && S_ISSOCK(st.st_mode)) ++n;
    return n;
}

void close_pool() {
    // Slots that are not open simply give EBADF, which is ignored. recording is off here, so none
    // of these calls reach the log.
    for (int i = 0; i < slots; ++i) {
        ::close(slot_base + i);
        ::close(peer_base + i);
    }
}

void open_slot(int i) {
    int sv[2];
    // On failure the slot keeps whatever it had. Otherwise dup2 replaces it, closing the old
    // socket without the module knowing, so a registered key may suddenly refer to a fresh
    // connection.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return;
    // The kernel raises this to its minimum. The small buffer belongs to the module's end, so its
    // sends often come out short or blocked.
    const int small = 1;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::dup2(sv[0], slot_base + i);
    ::dup2(sv[1], peer_base + i);
    ::close(sv[0]);
    ::close(sv[1]);
    // dup2 clears close-on-exec but keeps the file status flags.
}

// ---- comparing

// CHANNEL_FUZZ_SHOW=1 prints the run's log, to see what an input does.
const bool show = std::getenv("CHANNEL_FUZZ_SHOW") != nullptr;

void compare() {
    if (show)
        for (const auto& line : actual)
            std::fprintf(stderr, "  %s%s", line.c_str(), line.back() == '\n' ? "" : "\n");
    // Calls left over here were made by the module but not predicted; too few or different ones
    // are caught earlier, in next_raw.
    if (raws_used != raws.size()) mismatch("the module made more system calls");
    if (actual != expected) {
        const std::size_t n = actual.size() > expected.size() ? actual.size() : expected.size();
        for (std::size_t i = 0; i < n; ++i) {
            // "-" fills in for a log that is shorter than the other, and the rows that differ are
            // marked with an asterisk.
            const std::string a = i < actual.size() ? actual[i] : "-";
            const std::string e = i < expected.size() ? expected[i] : "-";
            std::fprintf(stderr, "%c %-50s | %s\n", a == e ? ' ' : '*', a.c_str(), e.c_str());
        }
        mismatch("hooks, lines or results differ");
    }
    for (const auto& e : dispatcher::channels)
        if (!in_range(e.first) && direct_keys.count(e.first) == 0) mismatch("a key outside 0..1023");
    // Equal sizes are checked first, so the second iterator in the walk below cannot run past the
    // end.
    if (dispatcher::channels.size() != m.map.size()) mismatch("the map's size differs");
    auto it = m.map.begin();
    for (const auto& e : dispatcher::channels) {
        if (e.first != it->first || e.second != real[it->second].get()) mismatch("the map differs");
        ++it;
    }
    for (int i = 0; i < probes; ++i) {
        const flags f = real[i]->now();
        const flags& g = m.obj[i];
        if (f.fileno != g.fileno || f.accepting != g.accepting || f.connected != g.connected ||
            f.closed != g.closed || f.write_blocked != g.write_blocked)
            mismatch("flags differ");
    }
    // The logs start afresh for the next action. The maps, flags and queues live on, so later
    // actions build on the state left by earlier ones.
    actual.clear();
    expected.clear();
    raws.clear();
    raws_used = 0;
}

// ---- the host actions an input is made of

enum top_op {
    // An input byte picks an operation by its remainder modulo t_ops, so adding or reordering
    // entries changes what saved inputs do.
    t_open_slot,
    t_register,
    t_set_closed,
    t_close,
    t_recv,
    t_send,
    t_peer_write,
    t_peer_shutdown,
    t_peer_close,
    t_peer_drain,
    t_want,
    t_listen,
    t_queue,
    t_poll,
    t_loop1,
    t_direct_key,
    t_sweep,
    t_erase,
    t_ops
};

// Runs one host action on the module with its system calls recorded; an
// exception from a hook is caught here and noted in the log.
template <class F>
void real_side(F f, bool pass = false) {
    recording = true;
    in_pass = pass;
    try {
        f();
    } catch (const hook_thrown&) {
        actual.push_back("T thrown");
    }
    in_pass = false;
    recording = false;
}

template <class F>
void model_side(F f) {
    // Runs after real_side and reads the calls recorded there. A throw must cut both logs at the
    // same point, each ending in the same line.
    try {
        f();
    } catch (const hook_thrown&) {
        expected.push_back("T thrown");
    }
}

void run_one(const action& x) {
    const int o = x.a % probes;
    probe& p = *real[o];
    // The same byte serves as slot and as number, with different remainders: 12 means slot 2 for
    // the peer actions, but key 1024 when registering.
    const int slot = x.b % slots;
    switch (x.op % t_ops) {
        case t_open_slot:
            open_slot(slot);
            break;
        case t_register:
            recording = true;
            p.set_fileno(number(x.b), x.c & 1);
            recording = false;
            m.obj[o].fileno = number(x.b);
            m.obj[o].connected = x.c & 1;
            model_add(o);
            break;
        case t_set_closed:
            p.closed = true;
            m.obj[o].closed = true;
            break;
        case t_close: {
            recording = true;
            p.close();
            // Read at once, before anything else can change it. When the close failed, the check
            // below demands that the lines printed after it left errno as the system call had set
            // it.
            const int err = errno;
            recording = false;
            model_close(o);
            if (!raws.empty() && raws.back().result < 0 && err != raws.back().err)
                mismatch("close did not keep errno");
            break;
        }
        case t_recv: {
            char buf[80];
            real_side([&] { real_result(p.recv(buf, recv_size(x.b), recv_flags(x.c))); });
            model_side([&] { expected.push_back(model_recv(o, recv_size(x.b), recv_flags(x.c))); });
            break;
        }
        case t_send:
            real_side([&] { real_result(p.send(data, send_size(x.b), send_flags(x.c))); });
            model_side([&] { expected.push_back(model_send(o, send_size(x.b), send_flags(x.c))); });
            break;
        case t_peer_write:
            (void)::write(peer_base + slot, data, 1 + x.c * 64u);
            break;
        case t_peer_shutdown:
            ::shutdown(peer_base + slot, x.c & 1 ? SHUT_RDWR : SHUT_WR);
            break;
        case t_peer_close:
            ::close(peer_base + slot);
            break;
        case t_peer_drain: {
            char buf[4096];
            // Up to 64 reads of 4096 bytes, which bounds the work at 256 KiB per action.
            for (int i = 0; i < 64 && ::read(peer_base + slot, buf, sizeof buf) > 0; ++i) {
            }
            break;
        }
        case t_want:
            // Both copies are set together here. They can differ for a while during a pass, when a
            // queued k_want has run on the real side but not yet in the model.
            want_r[o] = m.want_r[o] = x.b & 1;
            want_w[o] = m.want_w[o] = x.b & 2;
            break;
        case t_listen:
            p.listen(1);  // fails on a socketpair, but the flag is set first
            m.obj[o].accepting = true;
            break;
        case t_queue:
            if (real_queue.size() < 64) {
                // The four bytes are rearranged for the hook: the low half of x.b selects the
                // operation and its high half becomes c. With x.a = 20, x.b = 0x15 and x.c = 3,
                // probe 3 is chosen, the operation is 5 (k_recv), b is 20 / 6 = 3 and c is 1: a
                // recv of 3 bytes with MSG_DONTWAIT.
                const action h{x.b, x.c, static_cast<std::uint8_t>(x.a / probes),
                               static_cast<std::uint8_t>(x.b >> 4)};
                real_queue.push_back(h);
                // Both queues get the same action. Each side takes its own copies, so the model
                // replays the hooks with the actions the real ones had.
                m.queue.push_back(h);
            }
            break;
        case t_poll: {
            timeval zero{0, 0};
            real_side([&] { dispatcher::poll(&zero); }, true);
            model_side([&] { model_poll(); });
            break;
        }
        case t_loop1: {
            timeval zero{0, 0};
            real_side([&] { actual.push_back(format("R %d", dispatcher::loop1(&zero))); }, true);
            // Taken before the model's pass, whose sweep may empty the map: loop1 returns 1 if
            // there was an entry when it started, even if none is left.
            const bool ran = !m.map.empty();
            model_side([&] {
                model_poll();
                expected.push_back(format("R %d", ran ? 1 : 0));
            });
            break;
        }
        case t_direct_key: {
            const int key = x.b & 1 ? 1024 : -1;
            // Bypasses set_fileno and its range check. The probe's own fileno is not touched, so
            // key and fileno may disagree from here on.
            dispatcher::channels[key] = &p;
            m.map[key] = o;
            direct_keys.insert(key);
            break;
        }
        case t_sweep:
            recording = true;
            dispatcher::delete_closed_channels();
            recording = false;
            model_sweep();
            break;
        case t_erase:
            dispatcher::channels.erase(number(x.b));
            m.map.erase(number(x.b));
            break;
        default:
            break;
    }
    compare();
}

// The number of open sockets before the first input, or -1 until it has been taken. Every input
// must end with this same number.
int baseline = -1;

}  // namespace

void srv_dbgprintf(const char* f, ...) {
    va_list args;
    va_start(args, f);
    actual.push_back("D " + printed(f, args));
    va_end(args);
}

void srv_internal_dbgprintf(const char* f, ...) {
    va_list args;
    va_start(args, f);
    actual.push_back("I " + printed(f, args));
    va_end(args);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A write to a closed peer would otherwise end the process with SIGPIPE instead of returning
    // EPIPE, since sends with flags 0 carry no MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    std::memset(data, 'x', sizeof data);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (baseline < 0) baseline = open_descriptors();
    // Everything that outlives an input is reset here, so that a saved input gives the same run on
    // its own as after many others.
    for (int i = 0; i < probes; ++i) {
        real[i] = std::make_unique<probe>();
        real[i]->id = i;
        want_r[i] = want_w[i] = m.want_r[i] = m.want_w[i] = false;
        m.obj[i] = flags{};
    }
    m.map.clear();
    m.queue.clear();
    real_queue.clear();
    direct_keys.clear();
    dispatcher::channels.clear();
    // Three slots are open from the start, so short inputs can register 900 to 902 without
    // spending actions on t_open_slot.
    for (int i = 0; i < 3; ++i) open_slot(i);

    // Each step takes four bytes and leftovers are ignored: 10 bytes make two actions. The cap of
    // 256 limits the time an input can take.
    for (std::size_t at = 0, steps = 0; at + 4 <= size && steps < 256; at += 4, ++steps)
        run_one({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});

    // The map holds plain pointers to the probes, so it is emptied before they are destroyed.
    dispatcher::channels.clear();
    close_pool();
    for (auto& p : real) p.reset();
    if (open_descriptors() != baseline) mismatch("a descriptor leaked across inputs");
    return 0;
}
