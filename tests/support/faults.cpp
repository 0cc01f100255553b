// The wrappers the linker substitutes for the real calls (-Wl,--wrap=NAME
// sends every reference to NAME in the link to __wrap_NAME, and __real_NAME
// to the real one). Only objects linked statically into the executable are
// affected: the library, the tests, GoogleTest. Fortified builds may turn
// read and recv into __read_chk and __recv_chk, so those are wrapped too.
#include "faults.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
// These names exist only through the linker's wrap option. C linkage carries no parameter types,
// so a signature that differs from the real function would link without complaint and misbehave at
// run time.
int __real_select(int, fd_set*, fd_set*, fd_set*, timeval*);
ssize_t __real_read(int, void*, size_t);
ssize_t __real___read_chk(int, void*, size_t, size_t);
ssize_t __real_write(int, const void*, size_t);
ssize_t __real_send(int, const void*, size_t, int);
ssize_t __real_recv(int, void*, size_t, int);
ssize_t __real___recv_chk(int, void*, size_t, size_t, int);
int __real_close(int);
int __real_accept(int, sockaddr*, socklen_t*);
int __real_accept4(int, sockaddr*, socklen_t*, int);
int __real_connect(int, const sockaddr*, socklen_t);
int __real_socket(int, int, int);
int __real_fcntl(int, int, ...);
int __real_unlink(const char*);
int __real_bind(int, const sockaddr*, socklen_t);
}

namespace faults {
namespace {

// Correct only while bind is the last enumerator and the values run from 0 without gaps, because
// the enumerators index the arrays below.
constexpr int kinds = static_cast<int>(call::bind) + 1;
constexpr int queue_capacity = 32;
constexpr int log_capacity = 512;

// Fixed storage: the wrappers run inside the code under test and must not
// allocate or touch errno on the pass-through path.
struct queue {
    // The outcomes still to be used are items[head] up to, but not including, items[tail]. Both
    // indexes only grow until reset(), so slots are not reused: after 32 injections of one kind a
    // further one aborts, even if all 32 were consumed.
    outcome items[queue_capacity];
    int head = 0;
    int tail = 0;
};
queue queues[kinds];

struct record {
    call what;
    // Their meaning depends on the call: descriptor and byte count for reads and writes,
    // descriptor and command for fcntl, family, type and protocol for socket. calls_made() decides
    // which ones are printed.
    long a, b, c;
};
record log_records[log_capacity];
int logged = 0;
bool log_overflowed = false;

// Indexed by the enumerator's value, so the order must match the enum.
const char* const names[kinds] = {"select", "read",    "write",  "send",  "recv",   "close",
                                  "accept", "connect", "socket", "fcntl", "unlink", "bind"};

void note(call what, long a, long b = 0, long c = 0) {
    if (logged == log_capacity) {
        // A full log keeps its first 512 records and drops later ones; the flag lets calls_made()
        // show that the list is incomplete.
        log_overflowed = true;
        return;
    }
    log_records[logged++] = {what, a, b, c};
}

// The injected outcome for this call, or null to make the real call.
const outcome* take(call what) {
    queue& q = queues[static_cast<int>(what)];
    if (q.head == q.tail) return nullptr;
    // The pointer stays usable after head moves on, because the slot is static and not written
    // again before reset().
    const outcome* o = &q.items[q.head++];
    // A pass-through entry is used up like any other, which makes queue position count calls. With
    // a pass-through and then a failure queued for read, the first read is real and the second
    // fails.
    if (o->pass_through) return nullptr;
    return o;
}

long apply(const outcome& o) {
    // An outcome with err 0 leaves errno as it was, as a successful call normally would.
    if (o.err != 0) errno = o.err;
    return o.result;
}

std::string fcntl_command(long cmd) {
    switch (cmd) {
        case F_GETFD:
            return "F_GETFD";
        case F_SETFD:
            return "F_SETFD";
        case F_GETFL:
            return "F_GETFL";
        case F_SETFL:
            return "F_SETFL";
        default:
            return std::to_string(cmd);
    }
}

// Shared path of both read entry points, so they draw on one queue and look alike in the log. An
// injected result returns without touching the buffer: a result of 5 claims five bytes but stores
// none.
ssize_t read_seam(int fd, size_t n, ssize_t (*real)(int, void*, size_t, size_t), void* buffer,
                  size_t buflen) {
    // Logged before the queue is consulted, so injected calls appear in the log as well as real
    // ones.
    note(call::read, fd, static_cast<long>(n));
    if (const outcome* o = take(call::read)) return apply(*o);
    return real(fd, buffer, n, buflen);
}

// Gives the plain read the four-parameter shape read_seam() expects; the buffer length is dropped.
ssize_t plain_read(int fd, void* buffer, size_t n, size_t) { return __real_read(fd, buffer, n); }

}  // namespace

void inject(const outcome& o) {
    queue& q = queues[static_cast<int>(o.what)];
    if (q.tail == queue_capacity) {  // a test that queues this many is wrong
        std::fprintf(stderr, "faults::inject: more than %d outcomes queued for %s\n", queue_capacity,
                     names[static_cast<int>(o.what)]);
        std::abort();
    }
    q.items[q.tail++] = o;
}

// Counts outcomes no call has consumed yet. A test that ends with 0 here knows that everything it
// injected was reached.
int pending() {
    int n = 0;
    for (const queue& q : queues) n += q.tail - q.head;
    return n;
}

// Old log records stay in the array, but with logged at 0 they are out of reach and get
// overwritten.
void reset() {
    for (queue& q : queues) q = queue();
    logged = 0;
    log_overflowed = false;
}

// Renders the log in call order, for example "read(5, 100)" or "fcntl(5, F_SETFL)". Unlike the
// wrappers it allocates, so it belongs in test code, after the calls of interest.
std::vector<std::string> calls_made() {
    std::vector<std::string> out;
    for (int i = 0; i < logged; ++i) {
        const record& r = log_records[i];
        std::string s = names[static_cast<int>(r.what)];
        switch (r.what) {
            case call::select:
            case call::close:
            case call::accept:
            case call::connect:
                s += "(" + std::to_string(r.a) + ")";
                break;
            case call::read:
            case call::write:
            case call::send:
            case call::recv:
                s += "(" + std::to_string(r.a) + ", " + std::to_string(r.b) + ")";
                break;
            case call::socket:
                s +=
                    "(" + std::to_string(r.a) + ", " + std::to_string(r.b) + ", " + std::to_string(r.c) + ")";
                break;
            case call::fcntl:
                s += "(" + std::to_string(r.a) + ", " + fcntl_command(r.b) + ")";
                break;
            case call::unlink:  // never logged
            case call::bind:
                break;
        }
        out.push_back(s);
    }
    if (log_overflowed) out.push_back("...");
    return out;
}

// Asks the real fcntl directly, so the check neither appears in the log nor uses up an injected
// fcntl outcome.
bool is_open(int fd) { return __real_fcntl(fd, F_GETFD) != -1; }

}  // namespace faults

using faults::call;

extern "C" {

int __wrap_select(int n, fd_set* readers, fd_set* writers, fd_set* errors, timeval* timeout) {
    faults::note(call::select, n);
    // An injected result leaves the sets and the timeout as the caller filled them. With a
    // positive result, every descriptor the caller put in a set therefore still looks ready.
    if (const faults::outcome* o = faults::take(call::select)) return static_cast<int>(faults::apply(*o));
    return __real_select(n, readers, writers, errors, timeout);
}

ssize_t __wrap_read(int fd, void* buffer, size_t n) {
    // The 0 is a filler that plain_read() ignores.
    return faults::read_seam(fd, n, faults::plain_read, buffer, 0);
}

ssize_t __wrap___read_chk(int fd, void* buffer, size_t n, size_t buflen) {
    return faults::read_seam(fd, n, __real___read_chk, buffer, buflen);
}

ssize_t __wrap_write(int fd, const void* data, size_t n) {
    faults::note(call::write, fd, static_cast<long>(n));
    // With an injected result nothing is written: a result of 3 for 10 bytes looks like a short
    // write, yet no byte reaches the descriptor.
    if (const faults::outcome* o = faults::take(call::write)) return faults::apply(*o);
    return __real_write(fd, data, n);
}

ssize_t __wrap_send(int fd, const void* data, size_t n, int flags) {
    faults::note(call::send, fd, static_cast<long>(n));
    if (const faults::outcome* o = faults::take(call::send)) return faults::apply(*o);
    return __real_send(fd, data, n, flags);
}

ssize_t __wrap_recv(int fd, void* buffer, size_t n, int flags) {
    faults::note(call::recv, fd, static_cast<long>(n));
    if (const faults::outcome* o = faults::take(call::recv)) return faults::apply(*o);
    return __real_recv(fd, buffer, n, flags);
}

ssize_t __wrap___recv_chk(int fd, void* buffer, size_t n, size_t buflen, int flags) {
    // Uses the same log name and queue as plain recv, so a test behaves alike in fortified and
    // ordinary builds.
    faults::note(call::recv, fd, static_cast<long>(n));
    if (const faults::outcome* o = faults::take(call::recv)) return faults::apply(*o);
    return __real___recv_chk(fd, buffer, n, buflen, flags);
}

int __wrap_close(int fd) {
    faults::note(call::close, fd);
    // An injected outcome skips the real close, so the descriptor stays open, even when the result
    // is 0, and is_open() still reports it.
    if (const faults::outcome* o = faults::take(call::close)) return static_cast<int>(faults::apply(*o));
    return __real_close(fd);
}

int __wrap_accept(int fd, sockaddr* address, socklen_t* length) {
    faults::note(call::accept, fd);
    // An injected result is handed back as the new descriptor without one being created, and
    // address and length are not filled in.
    if (const faults::outcome* o = faults::take(call::accept)) return static_cast<int>(faults::apply(*o));
    return __real_accept(fd, address, length);
}

// The layer accepts with flags; its faults are the same as accept's.
int __wrap_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    faults::note(call::accept, fd);
    if (const faults::outcome* o = faults::take(call::accept)) return static_cast<int>(faults::apply(*o));
    return __real_accept4(fd, address, length, flags);
}

int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
    faults::note(call::connect, fd);
    if (const faults::outcome* o = faults::take(call::connect)) return static_cast<int>(faults::apply(*o));
    return __real_connect(fd, address, length);
}

// Not in the call log, which keeps the descriptor calls of a pass.
int __wrap_unlink(const char* path) {
    if (const faults::outcome* o = faults::take(call::unlink)) return static_cast<int>(faults::apply(*o));
    return __real_unlink(path);
}

int __wrap_bind(int fd, const struct sockaddr* address, socklen_t length) {
    // Consumes injected outcomes but, like unlink, leaves no log entry.
    if (const faults::outcome* o = faults::take(call::bind)) return static_cast<int>(faults::apply(*o));
    return __real_bind(fd, address, length);
}

int __wrap_socket(int family, int type, int protocol) {
    faults::note(call::socket, family, type, protocol);
    if (const faults::outcome* o = faults::take(call::socket)) return static_cast<int>(faults::apply(*o));
    return __real_socket(family, type, protocol);
}

// fcntl's third argument is absent, an int or a pointer, by command; it is
// passed on in the form it came in.
int __wrap_fcntl(int fd, int cmd, ...) {
    // Only the descriptor and the command are logged; the flags given to F_SETFL, for instance,
    // are not.
    faults::note(call::fcntl, fd, cmd);
    // Returning here is fine because va_start has not run yet, so no va_end is owed.
    if (const faults::outcome* o = faults::take(call::fcntl)) return static_cast<int>(faults::apply(*o));
    va_list args;
    va_start(args, cmd);
    int r;
    switch (cmd) {
        case F_GETFD:
        case F_GETFL:
        case F_GETOWN:
        case F_GETSIG:
        case F_GETLEASE:
        case F_GETPIPE_SZ:
        case F_GET_SEALS:
            // These commands take no third argument, and reading one that was not passed would be
            // undefined behaviour.
            r = __real_fcntl(fd, cmd);
            break;
        case F_GETLK:
        case F_SETLK:
        case F_SETLKW:
        case F_OFD_GETLK:
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
        case F_GETOWN_EX:
        case F_SETOWN_EX:
            // These take a pointer to a structure. Fetched as an int, it could lose its upper half
            // where pointers are wider than int.
            r = __real_fcntl(fd, cmd, va_arg(args, void*));
            break;
        default:
            // Covers commands with an int argument, such as F_SETFD and F_SETFL. A command that
            // takes a pointer or nothing must be listed above before the code under test uses it.
            r = __real_fcntl(fd, cmd, va_arg(args, int));
            break;
    }
    va_end(args);
    return r;
}

}  // extern "C"
