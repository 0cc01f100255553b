// A host written against the public header alone, the way a newcomer would
// write one: its own two print functions (plain C++ functions, no attribute,
// without the diagnostics header), every hook overridden with its exact
// signature, the interface called with the obvious argument types, and one
// pass over a pending connection and a writable channel. Linked with the
// core only. No test framework, so that nothing but the header is used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>  // the member `fileno` must live beside ::fileno
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "sockdispatch/dispatcher.h"

namespace {

// One captured print call. The raw format is kept beside the expanded text so that a pass can be
// compared on both, along with which of the two print functions was used.
struct line {
    bool internal;
    std::string format;
    std::string text;
};
std::vector<line> lines;

// The caller owns the va_start and va_end pair; this consumes the list once. Text beyond 255
// characters is cut, and both strings are copied, so neither the format pointer nor the stack
// buffer has to outlive the call.
void record(bool internal, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    lines.push_back({internal, format, text});
}

}  // namespace

// Defined outside the unnamed namespace because the core is linked separately and needs external
// linkage to find both print functions.
void srv_dbgprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(false, format, args);
    va_end(args);
}

void srv_internal_dbgprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(true, format, args);
    va_end(args);
}

// The interface as it is written down: field types, static or member, and
// argument and result types.
static_assert(std::is_same<decltype(dispatcher::fileno), int>::value, "");
// Naming a data member inside decltype needs no object and yields its declared type, so these
// lines hold for static and non-static members alike.
static_assert(std::is_same<decltype(dispatcher::accepting), bool>::value, "");
static_assert(std::is_same<decltype(dispatcher::connected), bool>::value, "");
static_assert(std::is_same<decltype(dispatcher::closed), bool>::value, "");
static_assert(std::is_same<decltype(dispatcher::write_blocked), bool>::value, "");
static_assert(std::is_same<decltype(dispatcher::channels), std::map<int, dispatcher*>>::value, "");
// Taking the address tells static from member: a static function gives a plain function pointer, a
// non-static one would give a `dispatcher::*` type and fail here.
static_assert(std::is_same<decltype(&dispatcher::poll), void (*)(timeval*)>::value, "");
static_assert(std::is_same<decltype(&dispatcher::loop1), int (*)(timeval*)>::value, "");
static_assert(std::is_same<decltype(&dispatcher::loop), void (*)(timeval*)>::value, "");
static_assert(std::is_same<decltype(&dispatcher::delete_closed_channels), void (*)()>::value, "");
static_assert(std::is_same<decltype(&dispatcher::add_channel), void (dispatcher::*)()>::value, "");
static_assert(std::is_same<decltype(&dispatcher::set_fileno), void (dispatcher::*)(int, bool)>::value, "");
static_assert(std::is_same<decltype(&dispatcher::create_socket), bool (dispatcher::*)(int, int, int)>::value,
              "");
static_assert(std::is_same<decltype(&dispatcher::listen), int (dispatcher::*)(unsigned int)>::value, "");
static_assert(
    std::is_same<decltype(&dispatcher::accept), int (dispatcher::*)(sockaddr*, unsigned int*)>::value, "");
static_assert(
    std::is_same<decltype(&dispatcher::send), int (dispatcher::*)(const char*, unsigned int, int)>::value,
    "");
static_assert(std::is_same<decltype(&dispatcher::recv), int (dispatcher::*)(char*, unsigned int, int)>::value,
              "");
static_assert(std::is_same<decltype(&dispatcher::close), void (dispatcher::*)()>::value, "");
static_assert(std::is_same<decltype(&dispatcher::handle_read_event), void (dispatcher::*)()>::value, "");
static_assert(std::is_same<decltype(&dispatcher::handle_write_event), void (dispatcher::*)()>::value, "");
static_assert(std::has_virtual_destructor<dispatcher>::value, "");
static_assert(!std::is_abstract<dispatcher>::value, "a bare dispatcher can be made");

namespace {

// Shared by every host, in call order, without saying which object was called. It is not cleared,
// so a hook fired during setup would show up in the final comparison too.
std::vector<std::string> hooks;

struct host : dispatcher {
    bool want_read = false;
    bool want_write = false;
    int accepted = -1;

    bool readable() override { return want_read; }
    bool writable() override { return want_write; }
    void handle_connect() override { hooks.push_back("connect"); }
    void handle_read() override { hooks.push_back("read"); }
    // Reads the flag at the moment of the call. The flag is set to true before the pass, so a
    // plain "write" proves it was cleared before the hook ran.
    void handle_write() override { hooks.push_back(write_blocked ? "write blocked" : "write"); }
    void handle_close() override { hooks.push_back("close"); }
    void handle_accept() override {
        hooks.push_back(connected ? "accept connected" : "accept");
        sockaddr_in peer;
        unsigned int length = sizeof peer;
        // Inside the class this name finds the member, not the system call. The length goes in as
        // the buffer size, and the result stays in `accepted` for a later check and for closing.
        accepted = accept((sockaddr*)&peer, &length);
    }
    void handle_error(int result) override { hooks.push_back("error " + std::to_string(result)); }
};

int failures = 0;

// Records a failure and carries on, so one run can report several; the count decides the exit
// status.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
}

// Slot of a virtual member in the vtable, from the member pointer's
// representation on the x86-64 C++ ABI (byte offset plus one).
template <class F>
long slot(F member) {
    // Two words, matching the ABI's member pointer. For a virtual member at byte offset 16, `ptr`
    // holds 17, and (17 - 1) / 8 gives slot 2.
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adjust;
    } raw;
    static_assert(sizeof raw == sizeof member, "");
    std::memcpy(&raw, &member, sizeof raw);
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

}  // namespace

int main() {
#if defined(__x86_64__)
    const long slots[] = {slot(&dispatcher::readable),       slot(&dispatcher::writable),
                          slot(&dispatcher::handle_connect), slot(&dispatcher::handle_read),
                          slot(&dispatcher::handle_write),   slot(&dispatcher::handle_close),
                          slot(&dispatcher::handle_accept),  slot(&dispatcher::handle_error)};
    for (long i = 0; i < 8; ++i) check(slots[i] == i, "the eight hooks open the vtable in their order");
#endif

    // The map holds raw pointers to these stack objects, so they have to stay alive until the
    // sweep has removed their entries.
    host listener;
    listener.want_read = true;
    check(listener.create_socket(AF_INET, SOCK_STREAM, 0) == 1, "create_socket");
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // The port stays zero from the memset, so the kernel picks a free one at bind; getsockname
    // then reads it back for the client to connect to.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(listener.bind((sockaddr*)&address, sizeof address) == 0, "bind");
    check(listener.listen(4) == 0 && listener.accepting, "listen");
    socklen_t length = sizeof address;
    ::getsockname(listener.fileno, (sockaddr*)&address, &length);

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // This blocking connect finishes without anyone calling accept, because the kernel completes
    // the handshake into the listen backlog.
    check(::connect(client, (sockaddr*)&address, sizeof address) == 0, "a pending connection");

    int pair[2];
    // Nothing is ever written to `pair[1]`, so `pair[0]` is writable but never readable, although
    // the channel asks for both.
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0, "socketpair");
    host channel;
    channel.want_read = true;
    channel.want_write = true;
    channel.write_blocked = true;
    channel.set_fileno(pair[0], true);
    check(dispatcher::channels[listener.fileno] == &listener, "listener registered");
    check(dispatcher::channels[pair[0]] == &channel, "channel registered");

    // The accepted connection needs a moment to show on the listener.
    fd_set pending;
    FD_ZERO(&pending);
    FD_SET(listener.fileno, &pending);
    // An upper bound, not a fixed delay: select returns as soon as the listener becomes readable.
    timeval settle{2, 0};
    ::select(listener.fileno + 1, &pending, nullptr, nullptr, &settle);

    // Drops whatever setup printed, leaving just the lines of the pass below.
    lines.clear();
    timeval tv{2, 0};
    check(dispatcher::loop1(&tv) == 1, "loop1 ran a pass");

    const std::string l = std::to_string(listener.fileno);
    const std::string c = std::to_string(pair[0]);
    // Read lines follow the map's ascending keys, and the listener's descriptor was opened first.
    // Three bits are set: two for reading and one for writing. Two come back ready, the listener
    // for reading and the channel for writing. The map still has 2 entries because the accepted
    // descriptor is kept as a plain int.
    const std::vector<line> expected = {
        {true, "\a", "\a"},
        {true, " r %d", " r " + l},
        {true, " r %d", " r " + c},
        {true, " w %d", " w " + c},
        {true, "\b", "\b"},
        {true, "calling select() with %d FD's set\n", "calling select() with 3 FD's set\n"},
        {true, "select : %d, channels.size() %d\n", "select : 2, channels.size() 2\n"},
    };
    // Checked separately because the loop stops at the shorter list and would not notice missing
    // or extra lines.
    check(lines.size() == expected.size(), "the pass's lines");
    for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
        check(lines[i].internal == expected[i].internal && lines[i].format == expected[i].format &&
                  lines[i].text == expected[i].text,
              ("line " + std::to_string(i) + " byte for byte").c_str());
    }
    // No "read" appears since the channel had no data.
    check(hooks == std::vector<std::string>{"accept connected", "write"},
          "accept, then write with the flag clear");
    check(listener.accepted >= 0, "accept took the connection");

    listener.close();
    channel.close();
    // The left operand runs first, so the map is inspected after the sweep. The pass returns 1
    // even though it leaves the map empty; the next call, which starts with an empty map, returns
    // 0.
    check(dispatcher::loop1(&tv) == 1 && dispatcher::channels.empty(), "the sweep empties the map");
    check(dispatcher::loop1(&tv) == 0, "loop1 on an empty map");
    ::close(listener.accepted);
    ::close(client);
    ::close(pair[1]);
    // Reduced to 0 or 1 because an exit status keeps just the low eight bits, where a count of 256
    // would read as success.
    return failures == 0 ? 0 : 1;
}
