// send, recv and close on real descriptors: each outcome with its result,
// flags, hooks in order and the exact diagnostic lines.
#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "recording_host.h"

namespace {

using capture::dbg;
using capture::internal;

// The using-declarations make these fixture helpers public, so that free functions such as
// reset_by_peer, which get a transfer&, can call them. They are stored as plain function pointers
// in failure_cases and have no access of their own.
class transfer : public channel_test {
public:
    using channel_test::disown;
    using channel_test::own;
    using channel_test::socket_pair;

    // A pair whose first end has the smallest send buffer the kernel allows.
    std::pair<int, int> small_buffer_pair() {
        // Just the first end is shrunk, because the tests send from that one. A request of 1 MiB
        // is then far more than the pair can queue, which is what forces a short write.
        auto p = socket_pair();
        const int size = 4096;
        EXPECT_EQ(::setsockopt(p.first, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        return p;
    }

    // Connected loopback TCP sockets, both non-blocking.
    std::pair<int, int> tcp_pair() {
        // The client is still blocking while it connects, so connect returns with the connection
        // established instead of failing with EINPROGRESS. The backlog lets that happen before
        // accept4 is called. O_NONBLOCK is added to the client afterwards.
        const int listener = tcp_listener(1);
        EXPECT_GE(listener, 0);
        const int client = own(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = loopback(port_of(listener));
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int server = own(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK));
        ::close(listener);
        ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
        return {client, server};
    }
};

// Reads everything available on a non-blocking descriptor.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    // End of stream (0) and a failure such as EAGAIN both end the loop, so the caller gets the
    // bytes but not the reason they stopped. The cap on rounds keeps a sender that does not run
    // dry from hanging the test.
    for (int i = 0; i < 100000; ++i) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends until the buffer is full; false if it never filled.
bool fill(int fd) {
    static const std::string chunk(65536, 'f');
    // MSG_DONTWAIT makes this work on a blocking descriptor too. Short sends just go round again;
    // the first failing send ends the loop, and it counts as full only when errno is EAGAIN.
    for (int i = 0; i < 10000; ++i)
        if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) < 0) return errno == EAGAIN;
    return false;
}

TEST_F(transfer, full_write_returns_the_length_and_clears_write_blocked) {
    auto [a, b] = socket_pair();
    recording_host h;
    h.fileno = a;
    std::string sent;
    // Length 0 is a full write as well: 0 bytes taken out of 0 asked for, so it too must clear the
    // flag. The letter differs per length (0 gives 'a', 1 gives 'b', 4096 % 26 = 14 gives 'o'), so
    // the drained text shows the order of the sends.
    for (unsigned len : {0u, 1u, 4096u}) {
        SCOPED_TRACE(len);
        const std::string data(len, static_cast<char>('a' + len % 26));
        h.write_blocked = true;
        EXPECT_EQ(h.send(data.data(), len, 0), static_cast<int>(len));
        EXPECT_FALSE(h.write_blocked);
        sent += data;
    }
    EXPECT_EQ(drain(b), sent);
    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(capture::lines().empty());
    EXPECT_FALSE(h.closed);
}

TEST_F(transfer, short_write_then_would_block_then_full_write_after_draining) {
    auto [a, b] = small_buffer_pair();
    recording_host h;
    h.fileno = a;
    const std::string big(1 << 20, 'p');

    const int first = h.send(big.data(), static_cast<unsigned>(big.size()), 0);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(big.size()));
    EXPECT_TRUE(h.write_blocked);

    // The flag is reset by hand so that the next send has to set it itself; left over from the
    // short write it would prove nothing. errno is zeroed for the same reason.
    h.write_blocked = false;
    errno = 0;
    EXPECT_EQ(h.send(big.data(), static_cast<unsigned>(big.size()), 0), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(h.write_blocked);
    EXPECT_TRUE(is_open(a));

    // The peer holds exactly what the first send reported, so the send that returned 0 queued
    // nothing. Draining also makes the room that the next send needs to go through in full.
    EXPECT_EQ(drain(b).size(), static_cast<std::size_t>(first));
    EXPECT_EQ(h.send("done", 4, 0), 4);
    EXPECT_FALSE(h.write_blocked);
    EXPECT_EQ(drain(b), "done");

    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(capture::lines().empty());
    EXPECT_FALSE(h.closed);
}

TEST_F(transfer, recv_returns_the_count_and_zero_when_nothing_is_there) {
    auto [a, b] = socket_pair();
    recording_host h;
    h.fileno = a;
    char buf[16] = {};
    ASSERT_EQ(::write(b, "abc", 3), 3);
    EXPECT_EQ(h.recv(buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Would-block is reported as 0, the same value as end of stream. The two differ in `closed`
    // and handle_close: here the flag stays false and no hook runs.
    EXPECT_EQ(h.recv(buf, sizeof buf, 0), 0);
    EXPECT_FALSE(h.closed);
    EXPECT_FALSE(h.write_blocked);
    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(capture::lines().empty());
}

// A 0 from the system's read is end of stream whatever caused it: the peer
// shutting down, or a read of size 0 even with data waiting.
TEST_F(transfer, a_zero_read_is_end_of_stream_and_leaves_the_descriptor_open) {
    struct {
        const char* name;
        bool shut_down;
        const char* pending;
        unsigned size;
    } cases[] = {
        {"peer shut down", true, "", 16},
        {"size 0, data waiting", false, "xyz", 0},
        {"size 0, nothing waiting", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture::clear();
        auto [a, b] = socket_pair();
        const std::size_t pending = std::strlen(c.pending);
        if (pending) {
            ASSERT_EQ(::write(b, c.pending, pending), static_cast<ssize_t>(pending));
        }
        if (c.shut_down) {
            // Shutting down the write side gives the reader its end of stream while b itself stays
            // open, so the pair remains valid for whatever cleans it up.
            ASSERT_EQ(::shutdown(b, SHUT_WR), 0);
        }
        recording_host h;
        h.fileno = a;
        char buf[16];
        EXPECT_EQ(h.recv(buf, c.size, 0), 0);
        ASSERT_EQ(h.names(), std::vector<std::string>{"handle_close"});
        // On this path `closed` is already true when handle_close runs. On the hard-failure path,
        // tested below, the same hook still sees it false.
        EXPECT_TRUE(h.calls[0].closed);
        EXPECT_TRUE(h.calls[0].open);
        EXPECT_TRUE(h.closed);
        EXPECT_TRUE(is_open(a));
        EXPECT_TRUE(capture::lines().empty());
        // Whatever was pending must still be in the socket. In the size 0 case with "xyz" waiting,
        // all three bytes come out here although the host was told the stream had ended.
        EXPECT_EQ(drain(a), c.pending);
    }
}

// ---- hard failures ----

void ignore_signal(int) {}

// Interrupts a blocking call once after 100 ms: a handler without SA_RESTART
// makes the call fail with EINTR instead of resuming.
class interrupt_soon {
public:
    interrupt_soon() {
        // The handler is installed before the timer is armed, since the default action of SIGALRM
        // ends the process. it_interval stays zero, so the timer fires once.
        struct sigaction sa {};
        sa.sa_handler = ignore_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGALRM, &sa, &old_);
        itimerval t{};
        t.it_value.tv_usec = 100 * 1000;
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~interrupt_soon() {
        // Disarm first, then restore the old action. The other way round, an alarm that is still
        // pending could arrive under the old action and end the test program.
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &old_, nullptr);
    }
    // A copy would disarm the timer and restore the handler a second time, possibly in the middle
    // of another object's wait.
    interrupt_soon(const interrupt_soon&) = delete;
    interrupt_soon& operator=(const interrupt_soon&) = delete;

private:
    struct sigaction old_ {};
};

// One way for a call to fail hard: `prepare` builds the descriptor and its condition, `call` makes
// the single transfer under test, and `interrupt` asks for an alarm during it. Any one of `errnos`
// is accepted, because the kernel may report a vanished peer in more than one way.
struct failure_case {
    const char* name;
    void (*prepare)(transfer&, recording_host&);  // sets h.fileno
    int (*call)(recording_host&);
    bool interrupt;
    std::vector<int> errnos;  // what the kernel may report
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

int recv16(recording_host& h) {
    char buf[16];
    return h.recv(buf, sizeof buf, 0);
}
int recv16_peek(recording_host& h) {
    char buf[16];
    return h.recv(buf, sizeof buf, MSG_PEEK);
}
// Flags 0 lead to write, which cannot carry MSG_NOSIGNAL. With the peer gone, EPIPE comes back
// only if SIGPIPE does not end the process first.
int send4k(recording_host& h) {
    static const std::string data(4096, 's');
    return h.send(data.data(), static_cast<unsigned>(data.size()), 0);
}
int send4k_nosignal(recording_host& h) {
    static const std::string data(4096, 's');
    return h.send(data.data(), static_cast<unsigned>(data.size()), MSG_NOSIGNAL);
}

void reset_by_peer(transfer& t, recording_host& h) {
    auto [client, server] = t.tcp_pair();
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of an orderly end of stream; a plain close would give the client 0, not ECONNRESET.
    const linger abort_on_close{1, 0};
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    ::close(server);  // sends a reset
    t.disown(server);
    // The reset has to reach the client before the call under test. Reading too early would find
    // nothing there and take the would-block path.
    ASSERT_TRUE(wait_ready(client, false, 5000));
    h.fileno = client;
}

void peer_gone(transfer& t, recording_host& h) {
    auto [a, b] = t.socket_pair();
    ::close(b);
    t.disown(b);
    h.fileno = a;
}

void blocking_nothing_to_read(transfer& t, recording_host& h) {
    h.fileno = t.socket_pair().first;
    // The descriptor must block for the alarm to have something to interrupt; on a non-blocking
    // one, recv would return at once with would-block.
    ASSERT_EQ(h.set_blocking(true), 0);
    bound_blocking(h.fileno);
}

void blocking_buffer_full(transfer& t, recording_host& h) {
    h.fileno = t.small_buffer_pair().first;
    // The buffer has to be full before the blocking send. If part of the data could still be
    // queued, an interrupted write would return that short count instead of -1 with EINTR.
    ASSERT_TRUE(fill(h.fileno));
    ASSERT_EQ(h.set_blocking(true), 0);
    bound_blocking(h.fileno);
}

const failure_case failure_cases[] = {
    {"recv_after_reset", reset_by_peer, recv16, false, {ECONNRESET}},
    {"recv_with_flags_after_reset", reset_by_peer, recv16_peek, false, {ECONNRESET}},
    {"write_to_closed_peer", peer_gone, send4k, false, {EPIPE, ECONNRESET}},
    {"send_nosignal_to_closed_peer", peer_gone, send4k_nosignal, false, {EPIPE, ECONNRESET}},
    {"recv_interrupted", blocking_nothing_to_read, recv16, true, {EINTR}},
    {"send_interrupted", blocking_buffer_full, send4k, true, {EINTR}},
};

class hard_failure : public transfer, public ::testing::WithParamInterface<std::tuple<failure_case, bool>> {};

// handle_error(-1) with errno intact, then handle_close with `closed` still
// false and the descriptor open, then close and its two lines; -1 with the
// failure's errno, `closed` set, `write_blocked` as before.
TEST_P(hard_failure, runs_error_then_close_hooks_then_closes) {
    const failure_case& c = std::get<0>(GetParam());
    const bool blocked_before = std::get<1>(GetParam());
    recording_host h;
    c.prepare(*this, h);
    // A failed ASSERT inside `prepare` returns from that helper alone, so the test has to look for
    // it and stop here; otherwise it would go on with a descriptor that was not set up.
    if (HasFatalFailure()) return;
    const int fd = h.fileno;
    // Lines printed during the preparation, for instance by set_blocking, must not count towards
    // the ones expected from the failure.
    capture::clear();
    h.write_blocked = blocked_before;

    int r;
    int err;
    {
        // The timer lives just for this block, so no alarm can disturb the checks below. errno is
        // copied before the block ends because the destructor makes system calls of its own.
        std::unique_ptr<interrupt_soon> timer(c.interrupt ? new interrupt_soon : nullptr);
        errno = 0;
        r = c.call(h);
        err = errno;
    }

    EXPECT_EQ(r, -1);
    ASSERT_EQ(h.names(), (std::vector<std::string>{"handle_error", "handle_close"}));
    const hook_call& error = h.calls[0];
    const hook_call& close = h.calls[1];
    EXPECT_EQ(error.arg, -1);
    EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), error.err), c.errnos.end())
        << "errno in handle_error: " << error.err << " " << std::strerror(error.err);
    EXPECT_EQ(err, error.err) << "errno after return";
    // Seen from both hooks, nothing has been closed or printed yet: the flag is false, the
    // descriptor is open and the line count is 0. The close and its two lines come after them.
    for (const hook_call& call : h.calls) {
        SCOPED_TRACE(call.hook);
        EXPECT_FALSE(call.closed);
        EXPECT_TRUE(call.open);
        EXPECT_EQ(call.lines, 0u);
        EXPECT_EQ(call.write_blocked, blocked_before);
    }
    EXPECT_EQ(close.err, error.err);
    EXPECT_EQ(capture::lines(), closed_properly(fd));
    EXPECT_TRUE(h.closed);
    EXPECT_EQ(h.write_blocked, blocked_before);
    EXPECT_EQ(h.fileno, fd);
    EXPECT_FALSE(is_open(fd));
    disown(fd);
}

INSTANTIATE_TEST_SUITE_P(transfer, hard_failure,
                         ::testing::Combine(::testing::ValuesIn(failure_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<hard_failure::ParamType>& info) {
                             // Six rows times two flag values give twelve tests, with names such
                             // as recv_after_reset_was_blocked.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_was_blocked" : "_was_not_blocked");
                         });

// ---- which system call ----

// Flags 0 use write/read, which work on a pipe; any other flags use the
// system's send/recv, which fail there with ENOTSOCK.
TEST_F(transfer, flags_zero_use_read_and_write_other_flags_send_and_recv) {
    struct {
        const char* name;
        bool on_pipe;
        bool sending;
        int flags;
        int result;
        int err;
    } cases[] = {
        {"write on a pipe", true, true, 0, 3, 0},
        {"read on a pipe", true, false, 0, 3, 0},
        {"send on a pipe", true, true, MSG_NOSIGNAL, -1, ENOTSOCK},
        {"recv on a pipe", true, false, MSG_DONTWAIT, -1, ENOTSOCK},
        {"send on a socket", false, true, MSG_NOSIGNAL | MSG_DONTWAIT, 3, 0},
        {"recv on a socket", false, false, MSG_DONTWAIT, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture::clear();
        // ends[0] is the reading end and ends[1] the writing end, as pipe2 hands them out. A
        // socketpair works in both directions, so the same convention fits it.
        int ends[2];
        if (c.on_pipe) {
            ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
            own(ends[0]);
            own(ends[1]);
        } else {
            std::tie(ends[0], ends[1]) = socket_pair();
        }
        recording_host h;
        h.fileno = c.sending ? ends[1] : ends[0];
        char buf[16] = {};
        if (!c.sending) {
            // The data is there even in the case where recv on a pipe must fail, so the error
            // comes from the kind of descriptor and not from a lack of input.
            ASSERT_EQ(::write(ends[1], "abc", 3), 3);
        }
        errno = 0;
        const int r = c.sending ? h.send("abc", 3, c.flags) : h.recv(buf, sizeof buf, c.flags);
        const int err = errno;
        EXPECT_EQ(r, c.result);
        if (c.result > 0) {
            EXPECT_EQ(c.sending ? drain(ends[0]) : std::string(buf, 3), "abc");
            EXPECT_TRUE(h.calls.empty());
            EXPECT_TRUE(capture::lines().empty());
        } else {
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(h.names(), (std::vector<std::string>{"handle_error", "handle_close"}));
            // fileno keeps its number after the module's close, so it can still be used to build
            // the expected lines and to give up ownership.
            EXPECT_EQ(capture::lines(), closed_properly(h.fileno));
            disown(h.fileno);
        }
    }
}

TEST_F(transfer, recv_with_msg_peek_leaves_the_data_in_place) {
    auto [a, b] = socket_pair();
    recording_host h;
    h.fileno = a;
    ASSERT_EQ(::write(b, "peek", 4), 4);
    char buf[16] = {};
    EXPECT_EQ(h.recv(buf, sizeof buf, MSG_PEEK), 4);
    EXPECT_EQ(std::string(buf, 4), "peek");
    EXPECT_EQ(drain(a), "peek");
    EXPECT_TRUE(h.calls.empty());
}

// ---- close ----

TEST_F(transfer, close_closes_prints_and_marks_but_leaves_the_entry_to_the_sweep) {
    auto [a, b] = socket_pair();
    recording_host h;
    h.set_fileno(a, true);
    h.close();
    disown(a);
    EXPECT_EQ(capture::lines(), closed_properly(a));
    EXPECT_TRUE(h.closed);
    EXPECT_EQ(h.fileno, a);
    EXPECT_TRUE(h.connected);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(h.calls.empty());
    EXPECT_EQ(dispatcher::channels.count(a), 1u);

    // The sweep goes by the `closed` flag. Until it runs, the map still refers to h under a
    // descriptor number that the kernel is free to hand out again.
    dispatcher::delete_closed_channels();
    EXPECT_TRUE(dispatcher::channels.empty());
}

std::vector<capture::line> not_closed(int fd) {
    const std::string n = std::to_string(fd);
    return {internal("closing channel #%d\n", "closing channel #" + n + "\n"),
            dbg("Fileno %d not closed: %s\n", "Fileno " + n + " not closed: " + std::strerror(EBADF) + "\n")};
}

TEST_F(transfer, close_of_a_descriptor_that_is_not_open_prints_the_reason) {
    const int a = closed_descriptor();
    recording_host h;
    h.fileno = a;
    errno = 0;
    h.close();
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(capture::lines(), not_closed(a));
    EXPECT_TRUE(h.closed);
}

// The module's own close always follows handle_close on the failure path,
// so a host that closes there too sees the second close fail.
TEST_F(transfer, a_host_closing_in_handle_close_is_followed_by_the_module_close) {
    auto [a, b] = socket_pair();
    ::close(b);
    disown(b);
    recording_host h;
    h.fileno = a;
    h.on_close = [](recording_host& self) { self.close(); };
    EXPECT_EQ(h.send("x", 1, MSG_NOSIGNAL), -1);
    // The module's close fails with EBADF after the host's own close, yet the caller sees EPIPE:
    // errno must be the one the send left, not that of a later call.
    EXPECT_EQ(errno, EPIPE);
    disown(a);
    // The first two lines come from the host's close inside the hook, the other two from the
    // module's close that finds the descriptor already gone.
    std::vector<capture::line> expected = closed_properly(a);
    for (const auto& l : not_closed(a)) expected.push_back(l);
    EXPECT_EQ(capture::lines(), expected);
    EXPECT_EQ(h.names(), (std::vector<std::string>{"handle_error", "handle_close"}));
    EXPECT_TRUE(h.closed);
}

// ---- lengths above INT_MAX ----

// A region the kernel may read or write in full, so no length lies about
// the buffer behind it.
class huge_region {
public:
    // UINT_MAX is widened before the addition; in unsigned arithmetic the sum would wrap to 0. The
    // result is 4294967296 bytes, one more than the largest length a caller can pass.
    static constexpr std::size_t size = std::size_t{UINT_MAX} + 1;
    huge_region()
        : p_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                    0)) {}
    ~huge_region() {
        if (ok()) ::munmap(p_, size);
    }
    huge_region(const huge_region&) = delete;
    huge_region& operator=(const huge_region&) = delete;
    bool ok() const { return p_ != MAP_FAILED; }
    char* data() const { return static_cast<char*>(p_); }

private:
    void* p_;
};

// The length is cut to INT_MAX, so no count can come back negative, and
// nothing the kernel takes is ever the whole request.
TEST_F(transfer, a_send_above_int_max_is_a_partial_write_or_a_would_block) {
    huge_region region;
    if (!region.ok()) GTEST_SKIP() << "cannot map 4 GiB of address space";
    // 0x80000000 is INT_MAX + 1, the first length that does not fit an int. UINT_MAX, 4294967295,
    // would turn into -1. Both flag values occur because they lead to different system calls, and
    // `full_first` selects the would-block outcome.
    struct {
        unsigned length;
        int flags;
        bool full_first;
    } cases[] = {
        {0x80000000u, 0, false},           {UINT_MAX, 0, false}, {UINT_MAX, MSG_NOSIGNAL, false},
        {0x80000000u, MSG_NOSIGNAL, true}, {UINT_MAX, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " flags " + std::to_string(c.flags) +
                     (c.full_first ? " full" : ""));
        auto [a, b] = small_buffer_pair();
        if (c.full_first) {
            ASSERT_TRUE(fill(a));
        }
        recording_host h;
        h.fileno = a;
        const int r = h.send(region.data(), c.length, c.flags);
        if (c.full_first)
            EXPECT_EQ(r, 0);
        else
            EXPECT_GT(r, 0);
        EXPECT_LE(r, INT_MAX);
        // Cut to 2147483647 or not, the count returned stays below the length the caller asked
        // for, so the flag must be set in the partial case as well as in the would-block case.
        EXPECT_TRUE(h.write_blocked);
        EXPECT_FALSE(h.closed);
        EXPECT_TRUE(h.calls.empty());
    }
    EXPECT_TRUE(capture::lines().empty());
}

TEST_F(transfer, a_recv_above_int_max_returns_what_is_there) {
    huge_region region;
    if (!region.ok()) GTEST_SKIP() << "cannot map 4 GiB of address space";
    // Flags 0 go through read and MSG_DONTWAIT through recv, so the limit on the length is
    // exercised on both paths.
    for (int flags : {0, int{MSG_DONTWAIT}}) {
        SCOPED_TRACE(flags);
        auto [a, b] = socket_pair();
        ASSERT_EQ(::write(b, "hello", 5), 5);
        recording_host h;
        h.fileno = a;
        EXPECT_EQ(h.recv(region.data(), UINT_MAX, flags), 5);
        EXPECT_EQ(std::string(region.data(), 5), "hello");
        EXPECT_FALSE(h.closed);
        EXPECT_TRUE(h.calls.empty());
    }
}

}  // namespace
