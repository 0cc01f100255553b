// The listener over loopback TCP: accepting and handing over, the cap and
// whom it evicts, refusing, opening on IPv6, and running out of descriptors.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_test.h"
#include "scripted_transport.h"

namespace host_tests {
namespace {

class listening : public host_test {
public:
    // Every connection a listener made, in order; valid until it ended and
    // the loop freed it.
    std::vector<probe*> made;
    std::vector<ended> ends;  // of all of them
    connection_options options;
    bool handshakes_block = false;  // each connection's handshake waits for ever

    std::unique_ptr<listener> open_listener(const listener_options& o = {}, const char* host = "127.0.0.1") {
        auto l = std::make_unique<listener>(
            loop(),
            [this]() -> std::unique_ptr<connection> {
                auto p = std::make_unique<probe>(loop(), options);
                p->ends_out = &ends;
                if (handshakes_block) {
                    auto layer = std::make_unique<scripted>();
                    layer->handshake_blocks = true;
                    EXPECT_TRUE(p->set_transport(std::move(layer)));
                }
                made.push_back(p.get());
                return p;
            },
            o);
        std::string error;
        EXPECT_TRUE(l->open(host, 0, error)) << error;
        return l;
    }

    // A client connecting to 127.0.0.1:port, non-blocking, kept.
    int client(int port, int receive_buffer = 0) {
        const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receive_buffer != 0) set_receive_buffer(fd, receive_buffer);
        const sockaddr_in address = loopback(static_cast<unsigned short>(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }

    // Until the kernel has `n` connections queued on the listening socket:
    // a client's connect can return before its last ACK reaches the server.
    static bool queued(int listening, unsigned n) {
        for (int i = 0; i < 2000; ++i) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
            if (info.tcpi_unacked >= n) return info.tcpi_unacked == n;  // a listener's accept queue
            ::usleep(1000);
        }
        return false;
    }

    bool accepted(std::size_t n) {
        return pass_until([&] { return made.size() >= n; }, 200) && made.size() == n;
    }

    // Passes until the client `fd` reads the end of stream or a reset.
    bool sent_away(int fd) {
        return pass_until(
            [fd] {
                const peer_read r = read_available(fd);
                return r.eof || r.error == ECONNRESET;
            },
            200);
    }

    // The connection serving the client `fd` (accept order need not be
    // connect order).
    probe* serving(int fd) {
        for (probe* p : made) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(p->fileno, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                ntohs(peer.sin_port) == port_of(fd))
                return p;
        }
        return nullptr;
    }
};

// A program the host starts (a helper, a script) inherits what is not
// close-on-exec: an accepted socket it held would keep the client's
// connection open past our close.
TEST_F(listening, a_program_the_host_starts_holds_none_of_its_sockets) {
    auto l = open_listener();
    const int fd = client(l->port());
    ASSERT_TRUE(accepted(1));
    probe& outgoing = loop().make<probe>(loop());
    ASSERT_TRUE(outgoing.connect_to("127.0.0.1", l->port()));
    for (const int held : {l->fileno, made[0]->fileno, outgoing.fileno})
        EXPECT_NE(::fcntl(held, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << held;

    pid_t child = -1;
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    made[0]->close_now();
    EXPECT_TRUE(sent_away(fd)) << "the program started held the connection open";
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(listening, accepts_and_hands_each_connection_over) {
    auto l = open_listener();
    const int port = l->port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(l->endpoint(), "127.0.0.1:" + std::to_string(port));
    const int a = client(port);
    const int b = client(port);
    ASSERT_TRUE(accepted(2));
    EXPECT_EQ(l->connections(), 2u);
    EXPECT_EQ(loop().owned(), 2u);
    for (probe* p : made) {
        EXPECT_EQ(p->opens, 1);
        EXPECT_NE(::fcntl(p->fileno, F_GETFL) & O_NONBLOCK, 0) << "adopted blocking";
        p->data = echo;
    }
    ASSERT_EQ(::write(b, "ping", 4), 4);
    std::string got;
    ASSERT_TRUE(pass_until(
        [&] {
            got += read_available(b).bytes;
            return got == "ping";
        },
        100));

    close_kept(a);
    ASSERT_TRUE(pass_until([&] { return !ends.empty(); }, 100));
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::end_of_stream, 0}}));
    EXPECT_EQ(l->connections(), 1u);
    EXPECT_EQ(l->stats().accepted, 2u);
    EXPECT_EQ(l->stats().evicted + l->stats().refused + l->stats().shed, 0u);

    l->close_connections();
    EXPECT_EQ(l->connections(), 0u);
    EXPECT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends.back(), (ended{close_reason::local, 0}));
}

// A handshake (TLS's holds tens of KB until it ends) begun for every waiting
// client at once makes them all slower: a batch stops, after its first
// accept, once max_handshakes of the loop's connections are handshaking, and
// the kernel's queue keeps the rest. Plain connections and a drain, which
// must take every client already queued, are not held back.
TEST_F(listening, a_batch_of_accepts_stops_once_enough_connections_are_handshaking) {
    struct batch {
        const char* name;
        bool over_transport;
        std::size_t max_handshakes;
        bool drain;
        std::size_t first_pass;  // accepted by it
    };
    const batch batches[] = {
        {"a bound of 2", true, 2, false, 2}, {"a bound of 1: still one a pass", true, 1, false, 1},
        {"no bound", true, 0, false, 5},     {"plain connections", false, 1, false, 5},
        {"a drain", true, 1, true, 5},
    };
    for (const batch& b : batches) {
        SCOPED_TRACE(b.name);
        made.clear();
        handshakes_block = b.over_transport;
        listener_options o;
        o.max_handshakes = b.max_handshakes;
        auto l = open_listener(o);
        for (int i = 0; i < 5; ++i) client(l->port());
        ASSERT_TRUE(queued(l->fileno, 5));
        if (b.drain) {
            l->begin_drain(0ns);
        } else {
            pass();
        }
        EXPECT_EQ(made.size(), b.first_pass);
        EXPECT_EQ(loop().handshaking(), b.over_transport ? made.size() : 0u);
        EXPECT_TRUE(accepted(5)) << "the rest in the passes after";
        l->close_connections();
        EXPECT_EQ(loop().handshaking(), 0u);
        pass(2);
    }
}

// At the cap a newcomer evicts the idle connection quiet longest, else the
// quietest partial one; with every one busy it is refused at once.
TEST_F(listening, at_the_cap_the_newcomer_evicts_or_is_refused) {
    struct room {
        const char* name;
        std::array<activity, 3> marks;
        std::array<int, 3> last_byte_at;  // seconds: who was quiet longest
        int writer;                       // who has much output queued, or -1
        bool draining;                    // ...that its client keeps reading, slowly
        int victim;                       // -1: the newcomer is refused
    };
    const activity idle = activity::idle, partial = activity::partial, busy = activity::busy;
    const room rooms[] = {
        {"all idle: the quietest", {idle, idle, idle}, {3, 1, 2}, -1, false, 1},
        {"idle before a quieter partial", {partial, busy, idle}, {1, 2, 3}, -1, false, 2},
        {"no idle: the quietest partial", {busy, partial, partial}, {1, 3, 2}, -1, false, 2},
        {"all busy: refused", {busy, busy, busy}, {1, 2, 3}, -1, false, -1},
        {"busy with stalled output counts as idle", {busy, busy, busy}, {1, 2, 3}, 1, false, 1},
        // Answers taken at a trickle hold a slot as surely as answers not taken at all.
        {"busy with output draining at a trickle counts as idle", {busy, busy, busy}, {1, 2, 3}, 1, true, 1},
    };
    for (const room& r : rooms) {
        SCOPED_TRACE(r.name);
        made.clear();
        ends.clear();
        listener_options o;
        o.max_connections = 3;
        auto l = open_listener(o);
        std::array<int, 3> clients{};
        std::array<probe*, 3> served{};
        for (int i = 0; i < 3; ++i) clients[i] = client(l->port(), 4096);
        ASSERT_TRUE(accepted(3));
        for (int i = 0; i < 3; ++i) ASSERT_NE(served[i] = serving(clients[i]), nullptr);
        const time_point start = clock.now();
        for (int second = 1; second <= 3; ++second) {
            clock.set(start + std::chrono::seconds(second));
            for (int i = 0; i < 3; ++i) {
                if (r.last_byte_at[i] != second) continue;
                ASSERT_EQ(::write(clients[i], "x", 1), 1);
                ASSERT_TRUE(pass_until([&] { return !served[i]->received.empty(); }));
            }
        }
        for (int i = 0; i < 3; ++i) served[i]->set_activity(r.marks[i]);
        if (r.writer >= 0) {
            set_send_buffer(served[r.writer]->fileno, 4096);
            ASSERT_TRUE(served[r.writer]->write(pattern(65536)));
        }
        if (r.draining) {  // for longer than the stall time, never stopping for that long
            probe& writer = *served[r.writer];
            for (int step = 0; step < 3; ++step) {
                clock.advance(options.stall_after / 2);
                const std::size_t queued = writer.output_size();
                ASSERT_TRUE(pass_until([&] {
                    read_available(clients[r.writer]);
                    return writer.output_size() < queued;
                }));
            }
            ASSERT_GT(writer.output_size(), 0u);
        } else {
            clock.advance(options.stall_after);
        }

        const int newcomer = client(l->port());
        ASSERT_TRUE(pass_until([&] { return made.size() == 4 || l->stats().refused == 1; }));
        if (r.victim < 0) {
            EXPECT_EQ(made.size(), 3u);
            EXPECT_EQ(l->stats().refused, 1u);
            EXPECT_TRUE(ends.empty());
            EXPECT_TRUE(sent_away(newcomer)) << "the newcomer is left hanging";
        } else {
            ASSERT_EQ(made.size(), 4u);
            EXPECT_EQ(l->stats().evicted, 1u);
            EXPECT_EQ(ends, (std::vector<ended>{{close_reason::evicted, 0}}));
            EXPECT_TRUE(pass_until([&] { return read_available(clients[r.victim]).eof; }));
            for (int i = 0; i < 3; ++i) {
                if (i != r.victim) {
                    EXPECT_TRUE(served[i]->is_open()) << i;
                }
            }
            EXPECT_TRUE(made[3]->is_open());
        }
        EXPECT_EQ(l->connections(), 3u);
        l->close_connections();
        l.reset();
        pass(2);
    }
    EXPECT_EQ(loop().owned(), 0u);
}

TEST_F(listening, the_refuse_policy_and_a_factory_that_declines_refuse_newcomers) {
    listener_options o;
    o.max_connections = 1;
    o.policy = at_capacity::refuse;
    auto l = open_listener(o);
    client(l->port());
    ASSERT_TRUE(accepted(1));
    const int second = client(l->port());
    EXPECT_TRUE(sent_away(second));
    EXPECT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0]->is_open()) << "an idle connection was evicted under the refuse policy";

    listener declining(loop(), [] { return nullptr; });
    std::string error;
    ASSERT_TRUE(declining.open("127.0.0.1", 0, error)) << error;
    const int third = client(declining.port());
    EXPECT_TRUE(sent_away(third));
    EXPECT_EQ(declining.stats().refused, 1u);
    EXPECT_EQ(declining.stats().accepted, 0u);

    const listener_stats s = l->stats();
    EXPECT_EQ(s.accepted, 1u);
    EXPECT_EQ(s.refused, 1u);
    EXPECT_EQ(s.evicted, 0u);
    EXPECT_EQ(s.shed, 0u);
}

TEST_F(listening, open_fails_cleanly) {
    auto first = open_listener();
    const std::string port = std::to_string(first->port());
    struct attempt {
        const char* host;
        int port;
        std::string says;
    };
    // A name's message ends with the resolver's own text, which varies.
    const attempt attempts[] = {
        {"nonexistent.invalid", 0, "resolve nonexistent.invalid: "},
        {"127.0.0.1", 70000, "not an address or name and port: 127.0.0.1"},
        {"127.0.0.1", first->port(), "bind 127.0.0.1:" + port + ": " + std::strerror(EADDRINUSE)},
        {"localhost", first->port(), "bind localhost:" + port + ": " + std::strerror(EADDRINUSE)},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.host);
        listener l(loop(), nullptr);
        std::string error;
        EXPECT_FALSE(l.open(a.host, a.port, error));
        if (a.says.back() == ' ') {
            EXPECT_EQ(error.substr(0, a.says.size()), a.says);
            EXPECT_GT(error.size(), a.says.size());
        } else {
            EXPECT_EQ(error, a.says);
        }
        EXPECT_EQ(dispatcher::channels.size(), 1u) << "a failed open stays registered";
    }
}

TEST_F(listening, stop_listening_keeps_the_connections) {
    auto l = open_listener();
    const int port = l->port();
    client(port);
    ASSERT_TRUE(accepted(1));
    l->stop_listening();
    pass();
    EXPECT_TRUE(made[0]->is_open());
    const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(static_cast<unsigned short>(port));
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// Stopped, it has no endpoint left: not the one of whatever socket has its
// old number now.
TEST_F(listening, a_stopped_listener_names_no_endpoint_of_another_socket) {
    auto l = open_listener();
    const int old = l->fileno;
    l->stop_listening();
    const int other = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(other, old) << "the test wants the old number taken";
    const sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(l->sockets(), 0u);
    EXPECT_TRUE(l->endpoints().empty());
    EXPECT_EQ(l->port(), -1);
    EXPECT_EQ(l->endpoint(), "?");
    pass();
}

// A host may close a connection with the module's own close, past the
// connection. The loop learns of an end only from the connection, so it
// still counts; making room for a newcomer ends it (without closing its
// descriptor number a second time, which may belong to someone else by
// then), and the loop frees it.
TEST_F(listening, a_connection_closed_past_itself_is_evicted_without_a_second_close) {
    listener_options o;
    o.max_connections = 1;
    auto l = open_listener(o);
    client(l->port());
    ASSERT_TRUE(accepted(1));
    const int gone = made[0]->fileno;
    static_cast<dispatcher*>(made[0])->close();
    pass();
    const int spare = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(spare, 0);
    const int reused = spare == gone ? spare : ::dup2(spare, gone);  // someone else's now
    if (spare != gone) ::close(spare);
    ASSERT_EQ(reused, gone);
    client(l->port());  // at the cap: make_room looks at every one
    ASSERT_TRUE(accepted(2));
    EXPECT_TRUE(made[1]->is_open());
    EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "the evicted connection closed a number it no longer had";
    ::close(reused);
    pass();
    EXPECT_EQ(loop().owned(), 1u);
    EXPECT_EQ(l->connections(), 1u);
}

TEST_F(listening, opens_on_ipv6_loopback) {
    const int probe6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    const bool usable = probe6 >= 0 && ::bind(probe6, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    if (probe6 >= 0) ::close(probe6);
    if (!usable) GTEST_SKIP() << "no IPv6 loopback here";

    auto l = open_listener({}, "::1");
    EXPECT_EQ(l->endpoint(), "[::1]:" + std::to_string(l->port()));
    probe& c = make();
    ASSERT_TRUE(c.connect_to("::1", l->port()));
    ASSERT_TRUE(accepted(1));
    ASSERT_TRUE(pass_until([&] { return c.connects == 1; }, 100));
    made[0]->data = echo;
    c.write("over six");
    ASSERT_TRUE(pass_until([&] { return c.received == "over six"; }, 100));
}

// Out of descriptors, the listener sheds the connections waiting in its
// backlog (closing them at once) instead of leaving them there: a listener
// left readable would make every pass return at once.
TEST_F(listening, out_of_descriptors_the_backlog_is_shed) {
    auto l = open_listener();
    // One connection taken before the limit (which also spares the
    // sanitizers' type check its pipe under it), five waiting.
    const int kept = client(l->port());
    ASSERT_TRUE(accepted(1));
    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(client(l->port()));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free());  // no descriptor left
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    std::vector<bool> told(waiting.size());
    const bool all_told = pass_until([&] {
        bool all = true;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (!told[i]) {
                const peer_read r = read_available(waiting[i]);
                told[i] = r.eof || r.error == ECONNRESET;
            }
            all = all && told[i];
        }
        return all;
    });
    const bool backlog_left = wait_ready(l->fileno, false, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(all_told) << "waiting clients are left hanging";
    EXPECT_FALSE(backlog_left) << "the listener is left readable";
    EXPECT_EQ(l->stats().accepted, 1u);
    EXPECT_GE(l->stats().shed, 1u);
    EXPECT_EQ(made.size(), 1u);
    made[0]->data = echo;
    ASSERT_EQ(::write(kept, "kept", 4), 4);
    std::string got;
    ASSERT_TRUE(pass_until(
        [&] {
            got += read_available(kept).bytes;
            return got == "kept";
        },
        100));

    client(l->port());  // with descriptors again, served again
    ASSERT_TRUE(accepted(2));
}

// With every number below 1024 taken the system hands out 1024, which
// select could never watch: such a connection is closed at once.
TEST_F(listening, a_descriptor_select_cannot_watch_is_dropped) {
    SKIP_UNLESS_SELECT();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < 1100)
        GTEST_SKIP() << "descriptor limit below 1100";
    auto l = open_listener();
    pass();
    const int dropped = client(l->port());
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> fillers{null};
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        ASSERT_EQ(::dup2(null, fd), fd);
        fillers.push_back(fd);
    }
    const bool shed = pass_until([&] { return l->stats().shed == 1; });
    for (int fd : fillers) ::close(fd);
    EXPECT_TRUE(shed);
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(sent_away(dropped));
}

// Sockets opened elsewhere (a service manager's, a supervisor's): both
// accept into the one listener; anything but a listening stream socket is
// refused with nothing registered and the descriptor left to its owner.
TEST_F(listening, adopts_listening_sockets_and_refuses_others) {
    const auto listening_socket = [this](int family) {
        const int fd = keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (family == AF_INET) {
            const sockaddr_in any = loopback(0);
            EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        } else {
            EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&family), sizeof(sa_family_t)),
                      0);  // autobind
        }
        EXPECT_EQ(::listen(fd, 8), 0);
        return fd;
    };
    const int tcp = listening_socket(AF_INET);
    const int local = listening_socket(AF_UNIX);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    keep(pair[0]);
    keep(pair[1]);
    const int datagram = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int unbound = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

    const struct {
        const char* what;
        int fd;
    } refused[] = {{"a connected socket", pair[0]},
                   {"a datagram socket", datagram},
                   {"a socket not listening", unbound}};
    for (const auto& c : refused) {
        listener l(loop(), [] { return nullptr; });
        std::string error;
        EXPECT_FALSE(l.adopt({tcp, c.fd}, error)) << c.what;
        EXPECT_NE(error.find(std::to_string(c.fd)), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(dispatcher::channels.empty()) << c.what;
        EXPECT_EQ(::fcntl(c.fd, F_GETFD), FD_CLOEXEC) << c.what << ": closed";
        EXPECT_EQ(::fcntl(tcp, F_GETFL) & O_NONBLOCK, 0) << c.what << ": the good one changed";
    }

    listener l(loop(), [this]() -> std::unique_ptr<connection> {
        auto p = std::make_unique<probe>(loop(), options);
        made.push_back(p.get());
        return p;
    });
    std::string error;
    ASSERT_TRUE(l.adopt({tcp, local}, error)) << error;
    // Taken over: the listener closes them, not the test.
    release(tcp);
    release(local);
    EXPECT_EQ(l.sockets(), 2u);
    EXPECT_EQ(l.endpoint(), local_endpoint(tcp));
    EXPECT_NE(::fcntl(local, F_GETFL) & O_NONBLOCK, 0);
    client(l.port());
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    ASSERT_EQ(::getsockname(local, reinterpret_cast<sockaddr*>(&name), &length), 0);
    const int by_name = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(by_name, reinterpret_cast<const sockaddr*>(&name), length), 0);
    ASSERT_TRUE(accepted(2));
    l.close_connections();
}

// The socket is new while the listener's object and, as a rule, its number
// stay the same, and no pass came between: the loop must still hear of it
// (closing took the old one out of an epoll set).
TEST_F(listening, a_listener_closed_and_opened_again_between_two_passes_accepts) {
    auto l = open_listener();
    client(l->port());
    ASSERT_TRUE(accepted(1));
    for (int round = 0; round < 3; ++round) {
        const int before = l->fileno;
        l->stop_listening();
        std::string error;
        ASSERT_TRUE(l->open("127.0.0.1", 0, error)) << error;
        EXPECT_EQ(l->fileno, before) << "the test wants the same number again";
        client(l->port());
        ASSERT_TRUE(accepted(static_cast<std::size_t>(round) + 2)) << "round " << round;
    }
    l->close_connections();
}

// Destroyed between two passes and replaced by another listener at the same
// number but another address: the loop must watch the new one from the next
// pass on. It once took a pass more, and a wait with no timeout for ever.
TEST_F(listening, a_listener_made_where_a_destroyed_one_was_accepts_in_the_next_pass) {
    std::optional<listener> first;
    std::optional<listener> second;  // apart from the first's storage
    const auto factory = [this]() -> std::unique_ptr<connection> {
        auto p = std::make_unique<probe>(loop(), options);
        made.push_back(p.get());
        return p;
    };
    std::string error;
    first.emplace(loop(), factory);
    ASSERT_TRUE(first->open("127.0.0.1", 0, error)) << error;
    client(first->port());
    ASSERT_TRUE(accepted(1));
    const int number = first->fileno;
    first->close_connections();
    pass(2);
    first.reset();
    second.emplace(loop(), factory);
    ASSERT_TRUE(second->open("127.0.0.1", 0, error)) << error;
    ASSERT_EQ(second->fileno, number) << "the test wants the same number again";
    client(second->port());
    ASSERT_TRUE(queued(second->fileno, 1));
    pass();
    EXPECT_EQ(made.size(), 2u);
    second->close_connections();
}

// Stopped, then handed a socket made elsewhere under another number, before
// any pass: the old number's entry must go with the old socket. Left, no
// sweep takes it (the listener is open again), and it still points to the
// listener once that is destroyed.
TEST_F(listening, a_listener_stopped_and_then_adopting_a_socket_accepts_on_it_alone) {
    auto l = open_listener();
    const int handed = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(handed, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(handed, 8), 0);
    const int old = l->fileno;
    ASSERT_NE(old, handed);
    l->stop_listening();
    std::string error;
    ASSERT_TRUE(l->adopt({handed}, error)) << error;
    release(handed);
    EXPECT_EQ(dispatcher::channels.count(old), 0u) << "the closed socket's entry stayed";
    client(l->port());
    ASSERT_TRUE(accepted(1));
    l->close_connections();
}

}  // namespace
}  // namespace host_tests
