// Fault injection at the system-call seam, for test executables linked with
// -Wl,--wrap=select,read,write,... (see tests/CMakeLists.txt). Every wrapped
// call takes the next outcome queued for its kind; with none queued it goes
// to the real call. Each call is also logged, so a test can check which
// system calls an operation made and in what order.
#pragma once

#include <string>
#include <vector>

namespace faults {

enum class call { select, read, write, send, recv, close, accept, connect, socket, fcntl, unlink, bind };

struct outcome {
    call what;
    bool pass_through;  // make the real call
    long result;        // otherwise: return this...
    int err;            // ...and, when not 0, set errno to this
};

// -1 with errno `err`.
inline outcome fail(call what, int err) { return {what, false, -1, err}; }
// `result`, errno untouched.
inline outcome returns(call what, long result) { return {what, false, result, 0}; }
// The real call, for the next call of this kind (to let one pass before a fault).
inline outcome pass(call what) { return {what, true, 0, 0}; }

// Queues an outcome behind those already queued for its kind.
void inject(const outcome& o);
// Outcomes queued and not yet taken, of every kind.
int pending();
// Drops every queued outcome and the call log.
void reset();

// The calls made since the last reset, one string each: "write(5, 10)",
// "fcntl(5, F_GETFL)", "close(5)", "select(1024)", "socket(1, 1, 0)".
std::vector<std::string> calls_made();

// fcntl(fd, F_GETFD) on the real call, neither logged nor injected.
bool is_open(int fd);

}  // namespace faults
