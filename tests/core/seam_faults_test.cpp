// System-call outcomes the kernel will not produce on demand (an interrupted
// or reset read, a short write, a close that fails, a socket call out of
// descriptors, ...), injected at the seam; a row that passes the call
// through gets the real outcome. One row per outcome: the
// operation, what the seam returns, and everything that must follow it:
// result, errno, flags, the hooks in order, the exact diagnostic lines, the
// system calls made and what the channel map holds.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "fixture.h"

namespace {

using capture::dbg;
using capture::internal;
using faults::call;
using faults::fail;
using faults::pass;
using faults::returns;

// Selects the one call a row makes on the channel, through the switch in the test body.
enum class op { poll, send, recv, close, create_socket, connect, accept };

// Used twice in each row: as the flags given to the channel beforehand and as the flags it must
// have afterwards. The braces follow this order, so {true, true, false} is connected, closed, not
// blocked.
struct state {
    bool connected;
    bool closed;
    bool write_blocked;
};

// What the map holds after the operation, besides the channel's own entry.
enum class also_keyed { nothing, stale, new_socket };

// No errno value is negative, so this cannot be mistaken for one. Rows carrying it skip the errno
// check.
constexpr int any_errno = -1;

struct setup {
    op action;
    // Queued in this order, so a row for a read that fails and then a close that fails lists the
    // two in the order they happen. All of them have to be used up by the end.
    std::vector<faults::outcome> injected;
    state before;
    bool stale_key;   // also register the channel under a number whose descriptor is closed
    // Unsigned, so a row can go past INT_MAX: 2147483648 is cut to 2147483647, and a write of that
    // many bytes still falls one short of the request and counts as partial.
    unsigned length;  // send and recv
    int flags;        // send and recv
};

struct outcome {
    int result;  // poll and close have none: 0
    int err;     // errno right after the call, or any_errno
    state after;
    std::vector<std::string> hooks;
    // "{fd}": the channel's descriptor, "{new}": the one made, "{stale}": the closed one
    std::vector<capture::line> lines;
    // Compared as a whole, so a row also proves which calls were not made, such as no F_SETFL
    // after a failed F_GETFL.
    std::vector<std::string> calls;  // the system calls made, same placeholders
    also_keyed keys;
    // Asks about the real descriptor. An injected close failure never reaches the kernel, so the
    // channel is marked closed while the descriptor is still open.
    bool still_open;  // the channel's descriptor, afterwards
};

struct seam_case {
    const char* name;
    setup given;
    outcome expected;
};

void PrintTo(const seam_case& c, std::ostream* os) { *os << c.name; }

// Turns a number into its symbol, so a mismatch reads as EINTR against EIO. The glibc call returns
// null for a number it does not know, and then the digits are used.
std::string errno_name(int err) {
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : std::to_string(err);
}

// The result a failed send or recv hands to the hook is -1, and errno must still be the failure's
// own at that moment.
std::string error_hook(int err) { return "handle_error(-1) errno " + errno_name(err); }
// handle_close runs before the channel is closed: the flag is not set yet, and the host can still
// use the descriptor.
const char* const close_hook_on_failure = "handle_close closed=0 open=1";

std::string not_closed(int err) {
    return std::string("Fileno {fd} not closed: ") + std::strerror(err) + "\n";
}

const state connected{true, false, false};
const state connected_blocked{true, false, true};
const state unconnected{false, false, false};

// The pass of a connected channel that wants both directions, up to select.
std::vector<capture::line> pass_until_select(bool stale) {
    // Each line pairs the format string with the finished text, so both are compared. A stale key
    // comes second because it is the higher number.
    std::vector<capture::line> lines{internal("\a"), internal(" r %d", " r {fd}"),
                                     internal(" w %d", " w {fd}")};
    if (stale) {
        lines.push_back(internal(" r %d", " r {stale}"));
        lines.push_back(internal(" w %d", " w {stale}"));
    }
    lines.push_back(internal("\b"));
    // Two directions per key: 2 bits for one entry, 4 when the same channel is also registered
    // under the stale number.
    lines.push_back(
        internal("calling select() with %d FD's set\n",
                 stale ? "calling select() with 4 FD's set\n" : "calling select() with 2 FD's set\n"));
    // The result is always -1 here, because every poll row in the table is one where select fails.
    lines.push_back(internal("select : %d, channels.size() %d\n", stale
                                                                      ? "select : -1, channels.size() 2\n"
                                                                      : "select : -1, channels.size() 1\n"));
    return lines;
}

// Takes its list by value, so the shared sequence it extends stays as it was.
std::vector<capture::line> plus(std::vector<capture::line> lines, const capture::line& more) {
    lines.push_back(more);
    return lines;
}

// The text comes first here and the format second, the reverse of what dbg expects, so the two are
// swapped in the call. Mixing them up would make every row that closes fail.
std::vector<capture::line> closing(const std::string& outcome_line, const std::string& format) {
    return {internal("closing channel #%d\n", "closing channel #{fd}\n"), dbg(format, outcome_line)};
}
const std::vector<capture::line> closed_properly =
    closing("Fileno {fd} closed properly\n", "Fileno %d closed properly\n");
std::vector<capture::line> close_failed(int err) {
    return closing(not_closed(err), "Fileno %d not closed: %s\n");
}

const std::vector<std::string> asked{"readable", "writable"};
// One channel under two keys is asked once per key, hence the same pair twice.
const std::vector<std::string> asked_twice{"readable", "writable", "readable", "writable"};
const std::vector<std::string> no_hooks{};
const std::vector<capture::line> no_lines{};
// The order matters: the host hears of the error first and of the close second.
std::vector<std::string> failure_hooks(int err) { return {error_hook(err), close_hook_on_failure}; }

// EALREADY on a write and EINPROGRESS on a read count as would-block: the result is 0 and no hook
// runs. EINTR is not retried but treated as a hard failure, with both hooks and a close. In the
// row where the close fails as well, the caller still gets the errno of the read.
std::vector<seam_case> table() {
    const std::string created = "dispatcher::create_socket: new socket fd={new}\n";
    return {
        // ---- select: a failed call dispatches nothing; EBADF names the keys that are not open
        {"select_EINTR",
         {op::poll, {fail(call::select, EINTR)}, connected, false, 0, 0},
         {0,
          any_errno,
          connected,
          asked,
          pass_until_select(false),
          {"select(1024)"},
          also_keyed::nothing,
          true}},
        {"select_EBADF_every_key_open_names_none",
         {op::poll, {fail(call::select, EBADF)}, connected, false, 0, 0},
         {0,
          any_errno,
          connected,
          asked,
          pass_until_select(false),
          {"select(1024)", "fcntl({fd}, F_GETFD)"},
          also_keyed::nothing,
          true}},
        // The kernel makes this one itself: a key whose descriptor was closed
        // behind the loop's back.
        {"select_EBADF_real_call_names_the_closed_key",
         {op::poll, {pass(call::select)}, connected, true, 0, 0},
         {0,
          any_errno,
          connected,
          asked_twice,
          plus(pass_until_select(true), dbg("dispatcher::poll: fd=%d is registered but not open\n",
                                            "dispatcher::poll: fd={stale} is registered but not open\n")),
          {"select(1024)", "fcntl({fd}, F_GETFD)", "fcntl({stale}, F_GETFD)"},
          also_keyed::stale,
          true}},

        // ---- send: short, empty and would-block writes; hard failures
        {"write_3_of_10_is_partial",
         {op::send, {returns(call::write, 3)}, connected, false, 10, 0},
         {3, 0, connected_blocked, no_hooks, no_lines, {"write({fd}, 10)"}, also_keyed::nothing, true}},
        {"write_0_of_10_is_partial",
         {op::send, {returns(call::write, 0)}, connected, false, 10, 0},
         {0, 0, connected_blocked, no_hooks, no_lines, {"write({fd}, 10)"}, also_keyed::nothing, true}},
        {"write_0_of_0_is_full",
         {op::send, {returns(call::write, 0)}, connected_blocked, false, 0, 0},
         {0, 0, connected, no_hooks, no_lines, {"write({fd}, 0)"}, also_keyed::nothing, true}},
        {"write_EALREADY_would_block",
         {op::send, {fail(call::write, EALREADY)}, connected, false, 10, 0},
         {0,
          EALREADY,
          connected_blocked,
          no_hooks,
          no_lines,
          {"write({fd}, 10)"},
          also_keyed::nothing,
          true}},
        {"write_EINTR_is_hard",
         {op::send, {fail(call::write, EINTR)}, connected_blocked, false, 10, 0},
         {-1,
          EINTR,
          {true, true, true},
          failure_hooks(EINTR),
          closed_properly,
          {"write({fd}, 10)", "close({fd})"},
          also_keyed::nothing,
          false}},
        {"write_ECONNRESET_is_hard",
         {op::send, {fail(call::write, ECONNRESET)}, connected, false, 10, 0},
         {-1,
          ECONNRESET,
          {true, true, false},
          failure_hooks(ECONNRESET),
          closed_properly,
          {"write({fd}, 10)", "close({fd})"},
          also_keyed::nothing,
          false}},
        {"send_with_flags_EINTR_is_hard",
         {op::send, {fail(call::send, EINTR)}, connected, false, 10, MSG_NOSIGNAL},
         {-1,
          EINTR,
          {true, true, false},
          failure_hooks(EINTR),
          closed_properly,
          {"send({fd}, 10)", "close({fd})"},
          also_keyed::nothing,
          false}},
        // An int result cannot report more: the request is cut down, and
        // writing all that was allowed is still a partial write.
        {"send_above_INT_MAX_is_cut_to_it_and_partial",
         {op::send, {returns(call::write, INT_MAX)}, connected, false, 0x80000000u, 0},
         {INT_MAX,
          0,
          connected_blocked,
          no_hooks,
          no_lines,
          {"write({fd}, 2147483647)"},
          also_keyed::nothing,
          true}},

        // ---- recv: would-block and hard failures
        {"read_EINPROGRESS_would_block",
         {op::recv, {fail(call::read, EINPROGRESS)}, connected, false, 16, 0},
         {0, EINPROGRESS, connected, no_hooks, no_lines, {"read({fd}, 16)"}, also_keyed::nothing, true}},
        {"recv_above_INT_MAX_is_cut_to_it",
         {op::recv, {returns(call::read, INT_MAX)}, connected, false, 0xffffffffu, 0},
         {INT_MAX, 0, connected, no_hooks, no_lines, {"read({fd}, 2147483647)"}, also_keyed::nothing, true}},
        {"read_EINTR_is_hard",
         {op::recv, {fail(call::read, EINTR)}, connected_blocked, false, 16, 0},
         {-1,
          EINTR,
          {true, true, true},
          failure_hooks(EINTR),
          closed_properly,
          {"read({fd}, 16)", "close({fd})"},
          also_keyed::nothing,
          false}},
        {"read_ECONNRESET_is_hard",
         {op::recv, {fail(call::read, ECONNRESET)}, connected, false, 16, 0},
         {-1,
          ECONNRESET,
          {true, true, false},
          failure_hooks(ECONNRESET),
          closed_properly,
          {"read({fd}, 16)", "close({fd})"},
          also_keyed::nothing,
          false}},
        {"recv_with_flags_ECONNRESET_then_close_EIO_keeps_the_reset",
         {op::recv,
          {fail(call::recv, ECONNRESET), fail(call::close, EIO)},
          connected,
          false,
          16,
          MSG_DONTWAIT},
         {-1,
          ECONNRESET,
          {true, true, false},
          failure_hooks(ECONNRESET),
          close_failed(EIO),
          {"recv({fd}, 16)", "close({fd})"},
          also_keyed::nothing,
          true}},

        // ---- close
        {"close_EIO",
         {op::close, {fail(call::close, EIO)}, connected, false, 0, 0},
         {0,
          EIO,
          {true, true, false},
          no_hooks,
          close_failed(EIO),
          {"close({fd})"},
          also_keyed::nothing,
          true}},

        // ---- create_socket
        {"socket_EMFILE",
         {op::create_socket, {fail(call::socket, EMFILE)}, connected, false, 0, 0},
         {0, EMFILE, connected, no_hooks, no_lines, {"socket(1, 1, 0)"}, also_keyed::nothing, true}},
        {"socket_1024_is_closed_and_refused",
         {op::create_socket, {returns(call::socket, 1024)}, connected, false, 0, 0},
         {0,
          EMFILE,
          connected,
          no_hooks,
          no_lines,
          {"socket(1, 1, 0)", "close(1024)"},
          also_keyed::nothing,
          true}},
        {"fcntl_F_GETFL_fails_registered_anyway_no_F_SETFL",
         {op::create_socket, {fail(call::fcntl, EBADF)}, connected, false, 0, 0},
         {1,
          any_errno,
          connected,
          no_hooks,
          {dbg("dispatcher::create_socket: new socket fd=%d\n", created)},
          {"socket(1, 1, 0)", "fcntl({new}, F_GETFL)"},
          also_keyed::new_socket,
          true}},
        {"fcntl_F_SETFL_fails_registered_anyway",
         {op::create_socket, {pass(call::fcntl), fail(call::fcntl, EINVAL)}, connected, false, 0, 0},
         {1,
          any_errno,
          connected,
          no_hooks,
          {dbg("dispatcher::create_socket: new socket fd=%d\n", created)},
          {"socket(1, 1, 0)", "fcntl({new}, F_GETFL)", "fcntl({new}, F_SETFL)"},
          also_keyed::new_socket,
          true}},

        // ---- connect: under way is 0, a refusal -1; neither calls a hook
        {"connect_EAGAIN_under_way",
         {op::connect, {fail(call::connect, EAGAIN)}, unconnected, false, 0, 0},
         {0, EAGAIN, unconnected, no_hooks, no_lines, {"connect({fd})"}, also_keyed::nothing, true}},
        {"connect_EALREADY_under_way",
         {op::connect, {fail(call::connect, EALREADY)}, unconnected, false, 0, 0},
         {0, EALREADY, unconnected, no_hooks, no_lines, {"connect({fd})"}, also_keyed::nothing, true}},
        {"connect_EINPROGRESS_under_way",
         {op::connect, {fail(call::connect, EINPROGRESS)}, unconnected, false, 0, 0},
         {0, EINPROGRESS, unconnected, no_hooks, no_lines, {"connect({fd})"}, also_keyed::nothing, true}},
        {"connect_ECONNREFUSED_fails",
         {op::connect, {fail(call::connect, ECONNREFUSED)}, unconnected, false, 0, 0},
         {-1, ECONNREFUSED, unconnected, no_hooks, no_lines, {"connect({fd})"}, also_keyed::nothing, true}},

        // ---- accept hands the system's result back
        {"accept_EMFILE",
         {op::accept, {fail(call::accept, EMFILE)}, connected, false, 0, 0},
         {-1, EMFILE, connected, no_hooks, no_lines, {"accept({fd})"}, also_keyed::nothing, true}},
    };
}

// Records every hook with what it saw.
struct probe : dispatcher {
    // Turned on only for poll rows. The other operations run no pass, so nobody asks.
    bool wants = false;
    std::vector<std::string> hooks;

    bool readable() override {
        note("readable");
        return wants;
    }
    bool writable() override {
        note("writable");
        return wants;
    }
    void handle_connect() override { note("handle_connect"); }
    void handle_read() override { note("handle_read"); }
    void handle_write() override { note("handle_write"); }
    void handle_accept() override { note("handle_accept"); }
    void handle_error(int result) override {
        // Read before the strings are built, since building them may allocate and change errno.
        const int err = errno;
        note("handle_error(" + std::to_string(result) + ") errno " + errno_name(err));
    }
    void handle_close() override {
        // Records the state at the moment of the call, so the expected text proves that the hook
        // came before the close.
        note(std::string("handle_close closed=") + (closed ? "1" : "0") +
             " open=" + (faults::is_open(fileno) ? "1" : "0"));
        errno = ENOTTY;  // a host hook may change errno; the caller still gets the failure's
    }

private:
    void note(const std::string& s) { hooks.push_back(s); }
};

std::string expand(std::string s, int fd, int made, int stale) {
    // The first element spells out its pair type, and the braces of the other two take theirs from
    // it.
    for (const auto& [mark, value] :
         {std::pair<std::string, int>{"{fd}", fd}, {"{new}", made}, {"{stale}", stale}}) {
        // Searches from the start until no mark is left. It ends because the digits put in can
        // never form a mark. For example, "close({fd})" with descriptor 5 becomes "close(5)".
        for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark))
            s.replace(at, mark.size(), std::to_string(value));
    }
    return s;
}

class seam : public channel_test, public ::testing::WithParamInterface<seam_case> {
protected:
    // The injected outcomes and the errno setting live outside the fixture and would carry over
    // into other tests, so TearDown puts both back.
    void SetUp() override {
        channel_test::SetUp();
        faults::reset();
        capture::clobber_errno(ENOTTY);
    }
    void TearDown() override {
        // An outcome left in the queue means the channel never made the call the row is about, and
        // the row would otherwise pass without testing it.
        EXPECT_EQ(faults::pending(), 0) << "an injected outcome was never taken";
        faults::reset();
        capture::clobber_errno(0);
        channel_test::TearDown();
    }
};

// Sets up one channel, queues the outcomes, makes a single call and then compares everything that
// call could have touched. Descriptor numbers are known only now, so the marks in the table are
// replaced just before each comparison.
TEST_P(seam, outcome_and_everything_after_it) {
    const setup& given = GetParam().given;
    const outcome& expected = GetParam().expected;

    auto [fd, peer] = socket_pair();
    probe p;
    p.set_fileno(fd, given.before.connected);
    p.write_blocked = given.before.write_blocked;
    p.wants = given.action == op::poll;
    // Above the channel's key, and inside the descriptor table: select
    // ignores numbers beyond the table, so it would not see one like 1000.
    int stale = -1;
    if (given.stale_key) {
        // Yields the lowest free number from fd + 1 up, so the stale key sorts right after the
        // channel's own, as the expected lines require.
        stale = ::fcntl(peer, F_DUPFD, fd + 1);
        ASSERT_GT(stale, fd);
        ::close(stale);
        // add_channel enters the channel under its current fileno. Changing that for a moment puts
        // the one channel under two keys, and restoring it lets later calls work on the open
        // descriptor.
        p.fileno = stale;
        p.add_channel();
        p.fileno = fd;
    }
    // Drops the lines and calls made by the setup. The reset has to come before the injections, as
    // it would throw them away.
    capture::clear();
    faults::reset();
    for (const auto& o : given.injected) faults::inject(o);

    // Shorter than some lengths in the table. That works because those rows inject the result, so
    // the kernel never touches the buffer. A row with such a length that passed its call through
    // would run past the end.
    char data[16] = "0123456789";
    // Only has to be well formed: every connect row injects its outcome, so nothing is sent. The
    // accept row reuses it as the place for the peer's address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned int address_length = sizeof address;
    timeval no_wait{0, 0};

    // Cleared so that a row expecting 0 shows that a successful call left errno alone.
    errno = 0;
    int result = 0;
    switch (given.action) {
        case op::poll:
            dispatcher::poll(&no_wait);
            break;
        case op::send:
            result = p.send(data, given.length, given.flags);
            break;
        case op::recv:
            result = p.recv(data, given.length, given.flags);
            break;
        case op::close:
            p.close();
            break;
        case op::create_socket:
            result = p.create_socket(AF_UNIX, SOCK_STREAM, 0);
            break;
        case op::connect:
            result = p.connect(reinterpret_cast<const sockaddr*>(&address), address_length);
            break;
        case op::accept:
            result = p.accept(reinterpret_cast<sockaddr*>(&address), &address_length);
            break;
    }
    // Saved first, because the checks and helper calls below may change errno.
    const int err = errno;
    const std::vector<std::string> calls = faults::calls_made();

    // create_socket stores the new descriptor in the channel, so a changed number means a socket
    // was made, and the fixture has to take charge of it.
    const int made = p.fileno;
    if (made != fd) own(made);
    // After a hard failure the descriptor has really been closed, so the fixture must not go on
    // counting it as its own.
    if (!faults::is_open(fd)) disown(fd);

    EXPECT_EQ(result, expected.result);
    if (expected.err != any_errno) {
        EXPECT_EQ(errno_name(err), errno_name(expected.err));
    }
    EXPECT_EQ(p.connected, expected.after.connected);
    EXPECT_EQ(p.closed, expected.after.closed);
    EXPECT_EQ(p.write_blocked, expected.after.write_blocked);
    EXPECT_FALSE(p.accepting);
    EXPECT_EQ(p.hooks, expected.hooks);

    std::vector<capture::line> lines;
    // Copies each line, since the row is const. Only the text has marks to replace; the format is
    // compared as it stands.
    for (capture::line l : expected.lines) {
        l.text = expand(l.text, fd, made, stale);
        lines.push_back(l);
    }
    EXPECT_EQ(capture::lines(), lines);
    std::vector<std::string> expected_calls;
    for (const auto& c : expected.calls) expected_calls.push_back(expand(c, fd, made, stale));
    EXPECT_EQ(calls, expected_calls);

    // The map: nothing here removes an entry, and only create_socket adds one.
    EXPECT_EQ(made != fd, expected.keys == also_keyed::new_socket) << "fileno";
    // A new socket does not replace the old entry. The channel ends up under both numbers, with
    // the same pointer behind each.
    std::map<int, dispatcher*> keys{{fd, &p}};
    if (expected.keys == also_keyed::stale) keys[stale] = &p;
    if (expected.keys == also_keyed::new_socket) keys[made] = &p;
    EXPECT_EQ(dispatcher::channels, keys);
    EXPECT_EQ(faults::is_open(fd), expected.still_open);
    // The map still points at the probe on this stack, so it is emptied before the probe goes.
    dispatcher::channels.clear();
}

INSTANTIATE_TEST_SUITE_P(injected, seam, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<seam_case>& info) { return info.param.name; });

}  // namespace
