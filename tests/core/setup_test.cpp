// Socket set-up on real sockets: create_socket, set_blocking, bind, listen,
// accept and connect, with their flags, hooks and diagnostic lines.
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "recording_host.h"

namespace {

using capture::dbg;

// Builds the diagnostic line expected from a successful create_socket. It gives dbg both the raw
// format and the finished text, so fd 7 is expected as "dispatcher::create_socket: new socket
// fd=7\n".
capture::line created(int fd) {
    return dbg("dispatcher::create_socket: new socket fd=%d\n",
               "dispatcher::create_socket: new socket fd=" + std::to_string(fd) + "\n");
}

class setup : public channel_test {
protected:
    // Closes the channel's descriptor and sweeps it out of the map.
    static void finish(dispatcher& d) {
        // The close has to come first, because the sweep takes out channels already marked closed.
        // The map holds plain pointers to hosts that are locals of a test, so an entry left behind
        // would outlive its object.
        d.close();
        dispatcher::delete_closed_channels();
    }

    static int status_flags(int fd) { return ::fcntl(fd, F_GETFL); }

    timeval five_seconds_{5, 0};
    // Refills the value on each call, so every pass starts with a full five seconds even if the
    // callee writes to the timeval it is given.
    timeval* pass_timeout() {
        five_seconds_ = {5, 0};
        return &five_seconds_;
    }
};

TEST_F(setup, create_socket_adds_o_nonblock_prints_one_line_and_registers) {
    struct {
        const char* name;
        int family;
        int type;
    } cases[] = {
        {"tcp", AF_INET, SOCK_STREAM},         {"tcp6", AF_INET6, SOCK_STREAM},
        {"unix stream", AF_UNIX, SOCK_STREAM}, {"unix datagram", AF_UNIX, SOCK_DGRAM},
        {"udp", AF_INET, SOCK_DGRAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain socket of the same kind shows which status flags the system sets by itself,
        // which gives the baseline for the comparison below.
        const int plain = ::socket(c.family, c.type, 0);
        if (plain < 0) continue;  // no such family on this machine
        const int system_flags = status_flags(plain);
        ::close(plain);
        // If the system already set O_NONBLOCK, the later comparison could not show that
        // create_socket added it.
        ASSERT_EQ(system_flags & O_NONBLOCK, 0);

        capture::clear();
        recording_host h;
        // These two flags start as true, against the usual false, so the checks below would notice
        // if create_socket reset them.
        h.accepting = true;
        h.write_blocked = true;
        ASSERT_TRUE(h.create_socket(c.family, c.type, 0));
        const int fd = h.fileno;
        // Compares the whole flag word, so a lost flag fails the test just as a missing O_NONBLOCK
        // does.
        EXPECT_EQ(status_flags(fd), system_flags | O_NONBLOCK);
        EXPECT_EQ(capture::lines(), std::vector<capture::line>{created(fd)});
        EXPECT_EQ(dispatcher::channels, (std::map<int, dispatcher*>{{fd, &h}}));
        EXPECT_TRUE(h.accepting);
        EXPECT_FALSE(h.connected);
        EXPECT_FALSE(h.closed);
        EXPECT_TRUE(h.write_blocked);
        EXPECT_TRUE(h.calls.empty());
        ::close(fd);
        // The descriptor was closed directly, behind the dispatcher's back, so the entry must be
        // removed by hand before h goes out of scope and the next case expects a map of one.
        dispatcher::channels.clear();
    }
}

// create_socket overwrites fileno without closing the old descriptor or dropping its entry, so two
// keys end up pointing to the same host.
TEST_F(setup, a_second_create_socket_leaves_the_first_open_and_registered) {
    recording_host h;
    ASSERT_TRUE(h.create_socket(AF_INET, SOCK_STREAM, 0));
    const int first = h.fileno;
    ASSERT_TRUE(h.create_socket(AF_UNIX, SOCK_STREAM, 0));
    const int second = h.fileno;
    EXPECT_NE(first, second);
    EXPECT_TRUE(is_open(first));
    EXPECT_EQ(dispatcher::channels, (std::map<int, dispatcher*>{{first, &h}, {second, &h}}));
    EXPECT_EQ(capture::lines(), (std::vector<capture::line>{created(first), created(second)}));
    ::close(first);
    // By now fileno holds the second descriptor, which is the one close() works on; the first had
    // to be closed by its own number.
    finish(h);
}

TEST_F(setup, a_failed_create_socket_prints_nothing_and_changes_nothing) {
    struct {
        const char* name;
        int family;
        int type;
        int err;
    } cases[] = {
        {"AF_MAX", AF_MAX, SOCK_STREAM, EAFNOSUPPORT},
        {"family 12345", 12345, SOCK_STREAM, EAFNOSUPPORT},
        {"type 12345", AF_INET, 12345, EINVAL},
    };
    auto [a, b] = socket_pair();
    recording_host other;
    // Registering another channel first makes the map non-empty, so both an added entry and a
    // wiped map would show up in the comparison.
    other.set_fileno(a, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording_host h;
        // 77 is only a marker: if the failed call stored its -1 in fileno, the check below would
        // see it.
        h.fileno = 77;
        // Successful calls do not reset errno, so it is cleared here to make sure the value
        // checked comes from this call.
        errno = 0;
        EXPECT_FALSE(h.create_socket(c.family, c.type, 0));
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(h.fileno, 77);
        EXPECT_EQ(dispatcher::channels, (std::map<int, dispatcher*>{{a, &other}}));
        EXPECT_TRUE(capture::lines().empty());
    }
    dispatcher::channels.clear();
}

// create_socket does not reset closed, so the new entry counts as dead from the start. The next
// poll removes it from the map but does not close the descriptor, which is why the test passes it
// to own.
TEST_F(setup, create_socket_on_a_closed_dispatcher_is_swept_with_its_descriptor_left_open) {
    recording_host h;
    h.closed = true;
    ASSERT_TRUE(h.create_socket(AF_INET, SOCK_STREAM, 0));
    const int fd = own(h.fileno);
    EXPECT_EQ(dispatcher::channels.count(fd), 1u);
    capture::clear();
    // A zero timeout makes poll return at once instead of waiting for events.
    timeval none{0, 0};
    dispatcher::poll(&none);
    // The order matters: the sweep reports the deletion first, and only then is the map found
    // empty.
    EXPECT_EQ(capture::lines(), (std::vector<capture::line>{
                                    dbg("Channel being deleted now\n"),
                                    capture::internal("socket map is empty, should be shutting down\n")}));
    EXPECT_TRUE(dispatcher::channels.empty());
    EXPECT_TRUE(h.closed);
    EXPECT_TRUE(is_open(fd));
}

// Only O_NONBLOCK moves; O_APPEND stands in for every other status flag.
TEST_F(setup, set_blocking_changes_o_nonblock_and_nothing_else) {
    // Each row gives the two flags before the call, the mode asked for, and the two flags expected
    // after it. In the first row O_NONBLOCK and O_APPEND are set, blocking is requested, and only
    // O_APPEND remains.
    struct {
        int before;
        bool blocking;
        int after;
    } cases[] = {
        {O_NONBLOCK | O_APPEND, true, O_APPEND},
        {O_NONBLOCK | O_APPEND, false, O_NONBLOCK | O_APPEND},
        {O_APPEND, false, O_NONBLOCK | O_APPEND},
        {O_APPEND, true, O_APPEND},
        {O_NONBLOCK, true, 0},
        {0, false, O_NONBLOCK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + (c.blocking ? " to blocking" : " to non-blocking"));
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        own(ends[0]);
        const int fd = own(ends[1]);
        ASSERT_EQ(::fcntl(fd, F_SETFL, c.before), 0);
        // F_GETFL also returns the access mode, here write-only for the pipe's writing end. It is
        // kept apart so that the expected value is the access mode plus the row's after flags.
        const int access = status_flags(fd) & ~(O_NONBLOCK | O_APPEND);
        recording_host h;
        h.fileno = fd;
        EXPECT_EQ(h.set_blocking(c.blocking), 0);
        EXPECT_EQ(status_flags(fd), access | c.after);
    }
    // On a descriptor that is no longer open, the fcntl error comes back to the caller as -1 with
    // errno intact, and no line is printed.
    recording_host gone;
    gone.fileno = closed_descriptor();
    errno = 0;
    EXPECT_EQ(gone.set_blocking(true), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(capture::lines().empty());
}

// ---- bind, listen, accept ----

TEST_F(setup, bind_and_listen_failures_hand_back_minus_one_and_listen_still_sets_accepting) {
    recording_host tcp;
    ASSERT_TRUE(listen_on_loopback(tcp, 4));
    EXPECT_TRUE(tcp.accepting);

    recording_host taken, udp;
    ASSERT_TRUE(taken.create_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(udp.create_socket(AF_INET, SOCK_DGRAM, 0));
    capture::clear();
    // The first host is listening on this port, so binding a second TCP socket to it must fail
    // with EADDRINUSE.
    sockaddr_in in_use = loopback(port_of(tcp.fileno));
    errno = 0;
    EXPECT_EQ(taken.bind(reinterpret_cast<sockaddr*>(&in_use), sizeof in_use), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_FALSE(taken.accepting);

    // Port 0 lets the system pick a free port; port_of reads it back later so that the sender can
    // reach it.
    sockaddr_in any_port = loopback(0);
    ASSERT_EQ(udp.bind(reinterpret_cast<sockaddr*>(&any_port), sizeof any_port), 0);
    errno = 0;
    EXPECT_EQ(udp.listen(4), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(udp.accepting);
    EXPECT_FALSE(udp.connected);
    EXPECT_TRUE(capture::lines().empty());
    EXPECT_TRUE(taken.calls.empty());
    EXPECT_TRUE(udp.calls.empty());

    // The flag stands: the next read event goes to handle_accept.
    const int sender = own(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to = loopback(port_of(udp.fileno));
    ASSERT_EQ(::sendto(sender, "d", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    udp.want_read = true;
    // Stops as soon as a hook has run; the limit of ten passes keeps a lost event from looping
    // forever.
    for (int pass = 0; pass < 10 && udp.calls.empty(); ++pass) dispatcher::loop1(pass_timeout());
    ASSERT_EQ(udp.names(), std::vector<std::string>{"handle_accept"});
    // connected was false before the loop, so the read event set it before calling handle_accept.
    EXPECT_TRUE(udp.calls[0].connected);

    finish(tcp);
    finish(taken);
    finish(udp);
}

TEST_F(setup, accept_with_nothing_pending_fails_with_eagain_and_a_taken_connection_is_the_callers) {
    recording_host listener;
    ASSERT_TRUE(listen_on_loopback(listener, 4));
    bound_blocking(listener.fileno);
    capture::clear();

    sockaddr_in peer{};
    unsigned int length = sizeof peer;
    errno = 0;
    EXPECT_EQ(listener.accept(reinterpret_cast<sockaddr*>(&peer), &length), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(listener.accepting);
    EXPECT_FALSE(listener.connected);
    EXPECT_FALSE(listener.closed);
    EXPECT_FALSE(listener.write_blocked);

    // This client is a plain blocking socket, so its connect returns only once the connection is
    // established.
    const int client = own(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = loopback(port_of(listener.fileno));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(wait_ready(listener.fileno, false, 5000));
    // accept uses length for both input and output, so it is set to the full buffer size again
    // before the second call.
    length = sizeof peer;
    const int taken = own(listener.accept(reinterpret_cast<sockaddr*>(&peer), &length));
    ASSERT_GE(taken, 0);
    EXPECT_EQ(length, sizeof peer);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(peer.sin_port, htons(port_of(client)));
    EXPECT_EQ(status_flags(taken) & O_NONBLOCK, 0) << "the accepted descriptor keeps the system's mode";
    // Only the listener is in the map: accept returns the new descriptor without registering it,
    // and the caller has to close it.
    EXPECT_EQ(dispatcher::channels.size(), 1u);

    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(capture::lines().empty());
    finish(listener);
}

// ---- connect ----

// A listening AF_UNIX path in a directory of its own.
class unix_listener {
public:
    unix_listener() {
        std::string dir = ::testing::TempDir() + "sockdispatch-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer. On failure dir_ stays empty and fd_ stays -1, and the destructor then has
        // nothing to do.
        if (::mkdtemp(&dir[0]) == nullptr) return;
        dir_ = dir;
        address_.sun_family = AF_UNIX;
        std::snprintf(address_.sun_path, sizeof address_.sun_path, "%s/listener", dir_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd_, address(), sizeof address_) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~unix_listener() {
        if (fd_ >= 0) ::close(fd_);
        // A non-empty dir_ means the directory was created, even if bind or listen failed later.
        // The socket file goes first, because rmdir refuses a directory that still has entries.
        if (!dir_.empty()) {
            ::unlink(address_.sun_path);
            ::rmdir(dir_.c_str());
        }
    }
    // A copy would close the same descriptor and remove the same directory a second time.
    unix_listener(const unix_listener&) = delete;
    unix_listener& operator=(const unix_listener&) = delete;

    int fd() const { return fd_; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    unsigned int length() const { return sizeof address_; }

private:
    std::string dir_;
    sockaddr_un address_{};
    int fd_ = -1;
};

TEST_F(setup, a_connect_made_at_once_calls_handle_connect_inside_and_never_again) {
    unix_listener server;
    ASSERT_GE(server.fd(), 0);
    recording_host h;
    ASSERT_TRUE(h.create_socket(AF_UNIX, SOCK_STREAM, 0));
    capture::clear();
    // A local stream connect finishes as soon as the listener has room in its queue, without
    // waiting for accept. handle_connect therefore runs before connect returns, with connected
    // already true.
    EXPECT_EQ(h.connect(server.address(), server.length()), 0);
    ASSERT_EQ(h.names(), std::vector<std::string>{"handle_connect"});
    EXPECT_TRUE(h.calls[0].connected);
    EXPECT_TRUE(h.connected);

    const int peer = own(::accept(server.fd(), nullptr, nullptr));
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "r", 1), 1);
    h.want_read = h.want_write = true;
    // Takes the single byte and then stops asking for reads. The first pass gives handle_read and
    // handle_write, the other two only handle_write, and handle_connect does not come again.
    h.on_read = [](recording_host& self) {
        char c;
        self.recv(&c, 1, 0);
        self.want_read = false;
    };
    for (int pass = 0; pass < 3; ++pass) dispatcher::loop1(pass_timeout());
    EXPECT_EQ(h.names(), (std::vector<std::string>{"handle_connect", "handle_read", "handle_write",
                                                   "handle_write", "handle_write"}));
    finish(h);
}

// Loopback TCP always reports EINPROGRESS for a non-blocking connect; the
// first readiness asked for completes it, by either direction.
TEST_F(setup, a_connect_under_way_is_completed_by_the_first_readiness) {
    for (bool by_write : {true, false}) {
        SCOPED_TRACE(by_write ? "write readiness" : "read readiness");
        const int listener = own(tcp_listener(4));
        ASSERT_GE(listener, 0);
        recording_host h;
        ASSERT_TRUE(h.create_socket(AF_INET, SOCK_STREAM, 0));
        bound_blocking(h.fileno);
        capture::clear();
        sockaddr_in to = loopback(port_of(listener));
        errno = 0;
        // A connect under way also returns 0, so the return value alone does not mean connected;
        // the flag stays false and no hook has run yet.
        EXPECT_EQ(h.connect(reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_EQ(errno, EINPROGRESS);
        EXPECT_FALSE(h.connected);
        EXPECT_TRUE(h.calls.empty());
        EXPECT_TRUE(capture::lines().empty());

        if (by_write) {
            h.want_write = true;
        } else {
            ASSERT_TRUE(wait_ready(listener, false, 5000));
            const int peer = own(::accept(listener, nullptr, nullptr));
            // Two bytes with one read per pass keep the socket readable for both passes.
            ASSERT_EQ(::write(peer, "rr", 2), 2);
            h.want_read = true;
            h.on_read = [](recording_host& self) {
                char c;
                self.recv(&c, 1, 0);
            };
        }
        for (int pass = 0; pass < 2; ++pass) dispatcher::loop1(pass_timeout());
        const std::string event = by_write ? "handle_write" : "handle_read";
        ASSERT_EQ(h.names(), (std::vector<std::string>{"handle_connect", event, event}));
        // Here handle_connect runs while connected is still false, and the flag is true by the
        // time of the event that follows. In a connect made at once the flag is already set inside
        // handle_connect.
        EXPECT_FALSE(h.calls[0].connected);
        EXPECT_TRUE(h.calls[1].connected);
        finish(h);
    }
}

// A listener with backlog 0 holding one connection drops further SYNs, so
// a connect to it stays under way for as long as the test needs.
TEST_F(setup, a_second_connect_while_under_way_returns_zero_and_changes_nothing) {
    const int listener = own(tcp_listener(0));
    ASSERT_GE(listener, 0);
    sockaddr_in to = loopback(port_of(listener));
    // This connection is never accepted, so it keeps the listener's queue full for the whole test.
    const int filler = own(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(wait_ready(listener, false, 5000));

    recording_host h;
    ASSERT_TRUE(h.create_socket(AF_INET, SOCK_STREAM, 0));
    bound_blocking(h.fileno);
    capture::clear();
    errno = 0;
    ASSERT_EQ(h.connect(reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(errno, EINPROGRESS);
    // Each repeat gets EALREADY from the system, and connect treats it like EINPROGRESS: it
    // returns 0 and leaves the flags, the hooks and the map alone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        EXPECT_EQ(h.connect(reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_EQ(errno, EALREADY);
    }
    EXPECT_FALSE(h.connected);
    EXPECT_FALSE(h.accepting);
    EXPECT_FALSE(h.closed);
    EXPECT_FALSE(h.write_blocked);
    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(capture::lines().empty());
    EXPECT_EQ(dispatcher::channels.count(h.fileno), 1u);
    finish(h);
}

// Loopback may refuse at once or only after EINPROGRESS; in the latter case
// the refusal surfaces once the socket is ready, in the next connect.
TEST_F(setup, a_refused_connect_returns_minus_one_and_leaves_the_channel_open_and_registered) {
    const int bound = own(::socket(AF_INET, SOCK_STREAM, 0));  // holds the port, never listens
    sockaddr_in any_port = loopback(0);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&any_port), sizeof any_port), 0);
    sockaddr_in to = loopback(port_of(bound));

    recording_host h;
    ASSERT_TRUE(h.create_socket(AF_INET, SOCK_STREAM, 0));
    capture::clear();
    errno = 0;
    int r = h.connect(reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A result of 0 means the refusal is still to come. Once the socket is ready, the second
    // connect collects it, with errno cleared first so that the earlier EINPROGRESS cannot be
    // mistaken for its result.
    if (r == 0) {
        EXPECT_EQ(errno, EINPROGRESS);
        ASSERT_TRUE(wait_ready(h.fileno, true, 5000));
        errno = 0;
        r = h.connect(reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(h.calls.empty());
    EXPECT_FALSE(h.connected);
    // A refusal does not close the channel or call a hook; the -1 is the only signal, and closing
    // is left to the caller.
    EXPECT_FALSE(h.closed);
    EXPECT_TRUE(is_open(h.fileno));
    EXPECT_EQ(dispatcher::channels, (std::map<int, dispatcher*>{{h.fileno, &h}}));
    EXPECT_TRUE(capture::lines().empty());
    finish(h);
}

}  // namespace
