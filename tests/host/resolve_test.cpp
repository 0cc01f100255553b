// Names: a client's lookup on a helper thread, its failures and timeout, a
// connection that goes while its lookup still runs, a listener on every
// address of a name, and several addresses tried one after the other with
// a head start each. Loopback only; a resolver seam gives the answers the
// machine cannot (an address that never answers, both families).
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host_test.h"

namespace host_tests {
namespace {

socket_address v4(unsigned short port) {
    socket_address a;
    const sockaddr_in in = loopback(port);
    std::memcpy(&a.address, &in, sizeof in);
    a.length = sizeof in;
    return a;
}

socket_address v6_loopback(unsigned short port) {
    socket_address a;
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_addr = in6addr_loopback;
    std::memcpy(&a.address, &in, sizeof in);
    a.length = sizeof in;
    return a;
}

std::string endpoint_of(const socket_address& a) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.address.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(a.address);
        inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        return std::string("[") + text + "]:" + std::to_string(ntohs(in.sin6_port));
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(a.address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

// A resolver that answers only when the test lets it, and tells when the
// lookup's thread has let go of it (the last copy of it is destroyed only
// after the thread has posted, or given up posting, its answer).
struct gated_resolver {
    struct gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        resolved answer;
        std::atomic<bool> asked{false};
        void release(resolved a) {
            const std::lock_guard<std::mutex> held(lock);
            answer = std::move(a);
            open = true;
            opened.notify_all();
        }
    };
    // Counts the copies of the resolver still alive.
    struct token {
        explicit token(std::atomic<int>& n) : live(n) { ++live; }
        token(const token& o) : live(o.live) { ++live; }
        ~token() { --live; }
        std::atomic<int>& live;
    };

    std::shared_ptr<gate> g = std::make_shared<gate>();
    std::atomic<int> live{0};

    std::function<resolved(const std::string&, int)> function() {
        return [g = g, t = token(live)](const std::string&, int) {
            g->asked = true;
            std::unique_lock<std::mutex> held(g->lock);
            // Bounded: a test that forgets to release it still ends.
            g->opened.wait_for(held, std::chrono::seconds(20), [&] { return g->open; });
            return g->answer;
        };
    }
    // Real time, bounded: the thread is the system's to schedule. Its copy
    // goes once it has posted or dropped the answer; `others` copies are
    // held elsewhere (a connection's options, while it lives).
    bool thread_done(int others = 0) {
        for (int i = 0; i < 2000 && live.load() != others; ++i) std::this_thread::sleep_for(1ms);
        return live.load() == others;
    }
};

// A connection waits in a plain listener's queue.
bool has_pending(int server) {
    pollfd p{server, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A loopback address whose connects never complete: a backlog of none,
// filled, so the kernel drops further handshakes.
struct black_hole {
    int server = -1;
    unsigned short port = 0;
};

class names : public host_test {
public:
    black_hole make_black_hole() {
        black_hole b;
        b.server = keep(tcp_listener(0));
        b.port = port_of(b.server);
        const sockaddr_in address = loopback(b.port);
        for (int i = 0; i < 2; ++i) {
            const int filler = keep(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        return b;
    }
    // A port bound but not listening: connects to it are refused.
    unsigned short refusing_port() {
        const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return port_of(fd);
    }
    static std::function<resolved(const std::string&, int)> answers(std::vector<socket_address> list) {
        return [list](const std::string&, int) {
            resolved r;
            r.addresses = list;
            return r;
        };
    }
    bool connected_or_ended(probe& p, const std::vector<ended>& ends) {
        // The end first: once it has come the loop may have freed p.
        return pass_until([&] { return !ends.empty() || p.connects > 0; }, 2000);
    }
};

TEST_F(names, a_client_connects_to_localhost_through_the_system_resolver) {
    std::vector<probe*> accepted;
    listener server(loop(), [&]() -> std::unique_ptr<connection> {
        auto c = std::make_unique<probe>(loop());
        c->data = echo;
        accepted.push_back(c.get());
        return c;
    });
    std::string error;
    ASSERT_TRUE(server.open("localhost", 0, error)) << error;

    probe& p = make();
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    ASSERT_TRUE(p.connect_to("localhost", server.port()));
    EXPECT_EQ(p.state(), phase::resolving) << "a name is never looked up on the loop's thread";
    EXPECT_TRUE(p.is_open());
    EXPECT_TRUE(p.is_connecting());
    EXPECT_TRUE(p.write("ping"));  // queued until connected
    ASSERT_TRUE(connected_or_ended(p, ends));
    ASSERT_TRUE(ends.empty()) << to_string(ends[0].reason);
    EXPECT_EQ(p.state(), phase::open);
    ASSERT_TRUE(pass_until([&] { return p.received == "ping"; }));
    EXPECT_EQ(accepted.size(), 1u);
    p.close_now();
    server.close_connections();
    server.stop_listening();
    pass(2);
}

TEST_F(names, a_numeric_address_is_never_looked_up) {
    // A resolver that would answer with somewhere else shows any lookup.
    const int server = keep(tcp_listener(4));
    connection_options o;
    int asked = 0;
    o.resolver = [&asked](const std::string&, int) {
        ++asked;
        return resolved{};
    };
    probe& p = make(o);
    ASSERT_TRUE(p.connect_to("127.0.0.1", port_of(server)));
    EXPECT_EQ(p.state(), phase::connecting) << "the attempt starts in the call";
    EXPECT_TRUE(registered(p));
    ASSERT_TRUE(pass_until([&] { return p.connects == 1; }));
    EXPECT_EQ(asked, 0);
    p.close_now();
    pass(2);
}

TEST_F(names, a_name_that_does_not_resolve_ends_with_the_resolvers_reason) {
    struct failing {
        const char* name;
        std::function<resolved(const std::string&, int)> resolver;  // empty: the system's
        std::string message;                                        // empty: any
    };
    const failing cases[] = {
        {"a reserved name nobody answers for", {}, ""},
        {"an error from the resolver",
         [](const std::string&, int) {
             resolved r;
             r.error = EAI_AGAIN;
             r.message = gai_strerror(EAI_AGAIN);
             return r;
         },
         gai_strerror(EAI_AGAIN)},
        {"an answer without addresses", [](const std::string&, int) { return resolved{}; }, "no address"},
    };
    for (const failing& f : cases) {
        SCOPED_TRACE(f.name);
        connection_options o;
        o.resolver = f.resolver;
        probe p(loop(), o);  // the host's: its state is still there to read once it ended
        ASSERT_TRUE(p.connect_to("nonexistent.invalid", 80));
        ASSERT_TRUE(pass_until([&] { return !p.ends.empty(); }, 2000));
        EXPECT_EQ(p.ends, (std::vector<ended>{{close_reason::resolve_failed, 0}}));
        EXPECT_EQ(p.state(), phase::ended);
        EXPECT_FALSE(p.resolve_error().empty());
        if (!f.message.empty()) {
            EXPECT_EQ(p.resolve_error(), f.message);
        }
        EXPECT_EQ(p.connects, 0);
        pass();
        EXPECT_EQ(p.ends.size(), 1u);
    }
    EXPECT_STREQ(to_string(close_reason::resolve_failed), "resolve failed");
    EXPECT_STREQ(to_string(phase::resolving), "resolving");
}

TEST_F(names, a_lookup_past_its_timeout_ends_the_connection_and_its_late_answer_is_dropped) {
    const int server = keep(tcp_listener(4));
    gated_resolver gate;
    connection_options o;
    o.resolve_timeout = 3s;
    o.resolver = gate.function();
    probe& p = make(o);
    o.resolver = nullptr;
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    ASSERT_TRUE(p.connect_to("slow.test", port_of(server)));
    after(3s - 1ns);
    EXPECT_TRUE(ends.empty());
    after(1ns);
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::resolve_failed, ETIMEDOUT}}));
    pass(2);  // the loop frees it
    EXPECT_EQ(loop().owned(), 0u);
    // Now the answer comes, with an address that would connect.
    gate.g->release(answers({v4(port_of(server))})("", 0));
    ASSERT_TRUE(gate.thread_done());
    pass(3);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_FALSE(has_pending(server)) << "the late answer was acted on";
}

TEST_F(names, a_connection_closed_while_its_name_is_looked_up_is_reported_once_and_freed) {
    // The answer comes after the close, or it was posted before the close
    // and its task runs after it; the loop frees the connection, or the host
    // destroys its own at once, before the task runs. Either way the answer
    // finds nobody (under ASan, a touch of the freed connection fails here).
    for (const bool answered_first : {false, true}) {
        for (const bool hosts_own : {false, true}) {
            SCOPED_TRACE(
                std::string(answered_first ? "answer posted, then closed" : "closed, then answered") +
                (hosts_own ? ", destroyed by the host" : ", freed by the loop"));
            const int server = keep(tcp_listener(4));
            gated_resolver gate;
            connection_options o;
            o.resolver = gate.function();
            std::unique_ptr<probe> own = hosts_own ? std::make_unique<probe>(loop(), o) : nullptr;
            probe& p = hosts_own ? *own : make(o);
            o.resolver = nullptr;
            std::vector<ended>& ends = new_ends();
            p.ends_out = &ends;
            ASSERT_TRUE(p.connect_to("slow.test", port_of(server)));
            if (answered_first) {
                gate.g->release(answers({v4(port_of(server))})("", 0));
                ASSERT_TRUE(gate.thread_done(1));  // its task waits in the loop's queue
            }
            p.close_now();
            EXPECT_EQ(ends, (std::vector<ended>{{close_reason::local, 0}}));
            own.reset();
            pass(2);
            EXPECT_EQ(loop().owned(), 0u) << "not freed";
            if (!answered_first) {
                gate.g->release(answers({v4(port_of(server))})("", 0));
                ASSERT_TRUE(gate.thread_done());
            }
            pass(3);
            EXPECT_EQ(ends.size(), 1u);
            EXPECT_FALSE(has_pending(server)) << "the dropped answer was acted on";
        }
    }
}

TEST_F(names, a_listener_on_a_name_listens_on_every_address_it_resolves_to) {
    // The system's "localhost" (what this machine's files give), and both
    // loopback addresses through the seam.
    struct naming {
        const char* name;
        bool injected;
    };
    for (const naming n : {naming{"the system's localhost", false}, naming{"127.0.0.1 and ::1", true}}) {
        SCOPED_TRACE(n.name);
        listener_options lo;
        if (n.injected)
            lo.resolver = [](const std::string&, int port) {
                resolved r;
                r.addresses = {v4(static_cast<unsigned short>(port)),
                               v6_loopback(static_cast<unsigned short>(port))};
                return r;
            };
        int made = 0;
        listener server(
            loop(),
            [&]() -> std::unique_ptr<connection> {
                ++made;
                return std::make_unique<probe>(loop());
            },
            lo);
        std::string error;
        ASSERT_TRUE(server.open("localhost", 0, error)) << error;
        const resolved wanted = n.injected ? lo.resolver("localhost", server.port())
                                           : resolve_address("localhost", server.port(), true);
        ASSERT_EQ(wanted.error, 0);
        ASSERT_EQ(server.sockets(), wanted.addresses.size());
        if (n.injected) {
            EXPECT_EQ(server.sockets(), 2u);
        }
        std::vector<std::string> listening = server.endpoints();
        for (const socket_address& a : wanted.addresses) {
            SCOPED_TRACE(endpoint_of(a));
            EXPECT_NE(std::find(listening.begin(), listening.end(), endpoint_of(a)), listening.end());
            probe& c = make();
            const std::string host = endpoint_of(a).substr(0, endpoint_of(a).rfind(':'));
            const std::string bare = host[0] == '[' ? host.substr(1, host.size() - 2) : host;
            const int before = made;
            ASSERT_TRUE(c.connect_to(bare.c_str(), server.port()));
            ASSERT_TRUE(pass_until([&] { return c.connects == 1 && made == before + 1; }));
            c.close_now();
        }
        EXPECT_EQ(server.stats().accepted, wanted.addresses.size());
        server.close_connections();
        server.stop_listening();
        EXPECT_EQ(server.sockets(), 0u);
        pass(2);
    }
}

// Stopped and opened again on the name, with or without a pass between:
// every address accepts again, none of the old sockets is counted.
TEST_F(names, a_listener_on_a_name_stopped_and_opened_again_listens_on_every_address) {
    listener_options lo;
    lo.resolver = [](const std::string&, int port) {
        resolved r;
        r.addresses = {v4(static_cast<unsigned short>(port)), v6_loopback(static_cast<unsigned short>(port))};
        return r;
    };
    int made = 0;
    listener server(
        loop(),
        [&]() -> std::unique_ptr<connection> {
            ++made;
            return std::make_unique<probe>(loop());
        },
        lo);
    std::string error;
    ASSERT_TRUE(server.open("localhost", 0, error)) << error;
    for (const bool pass_between : {false, true, false}) {
        SCOPED_TRACE(pass_between ? "a pass between" : "no pass between");
        server.stop_listening();
        if (pass_between) pass();
        ASSERT_TRUE(server.open("localhost", 0, error)) << error;
        ASSERT_EQ(server.sockets(), 2u);
        ASSERT_EQ(server.endpoints().size(), 2u);
        for (const char* host : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(host);
            probe& c = make();
            const int before = made;
            ASSERT_TRUE(c.connect_to(host, server.port()));
            ASSERT_TRUE(pass_until([&] { return c.connects == 1 && made == before + 1; }));
            c.close_now();
        }
    }
    server.close_connections();
    server.stop_listening();
    pass(2);
}

TEST_F(names, a_listener_on_a_name_that_does_not_resolve_fails_with_the_reason) {
    listener server(loop(), [] { return nullptr; });
    std::string error;
    EXPECT_FALSE(server.open("nonexistent.invalid", 0, error));
    EXPECT_NE(error.find("nonexistent.invalid"), std::string::npos) << error;
    EXPECT_TRUE(dispatcher::channels.empty());
}

TEST_F(names, an_address_that_never_answers_gets_a_head_start_then_the_next_wins) {
    const black_hole hole = make_black_hole();
    const int good = keep(tcp_listener(4));
    connection_options o;
    o.happy_eyeballs_delay = 250ms;
    o.resolver = answers({v4(hole.port), v4(port_of(good))});
    probe& p = make(o);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    const time_point start = clock.now();
    ASSERT_TRUE(p.connect_to("two.test", 0));
    ASSERT_TRUE(pass_until([&] { return p.state() != phase::resolving; }, 2000));
    ASSERT_EQ(p.state(), phase::connecting);
    pass(3);
    EXPECT_FALSE(has_pending(good)) << "the second began before the head start ran out";
    const int open_with_one_attempt = open_descriptors();
    after(250ms - 1ns);
    EXPECT_EQ(p.state(), phase::connecting);
    after(1ns);
    ASSERT_TRUE(connected_or_ended(p, ends));
    ASSERT_TRUE(ends.empty()) << to_string(ends[0].reason);
    EXPECT_LT(clock.now() - start, 1s);
    EXPECT_EQ(p.peer_endpoint(), "127.0.0.1:" + std::to_string(port_of(good)));
    pass(2);
    EXPECT_EQ(open_descriptors(), open_with_one_attempt) << "the pending attempt was not closed";
    EXPECT_EQ(dispatcher::channels.count(p.fileno), 1u);
    EXPECT_EQ(dispatcher::channels[p.fileno], &p);
    // The winner carries data.
    const int accepted = keep(::accept4(good, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::write(accepted, "hi", 2), 2);
    ASSERT_TRUE(pass_until([&] { return p.received == "hi"; }));
    EXPECT_TRUE(ends.empty());
}

TEST_F(names, a_failed_attempt_starts_the_next_at_once_and_the_last_failure_ends_it) {
    struct ordering {
        const char* name;
        bool second_listens;
    };
    for (const ordering c :
         {ordering{"refused, then one that listens", true}, ordering{"refused twice", false}}) {
        SCOPED_TRACE(c.name);
        const int good = keep(tcp_listener(4));
        connection_options o;
        o.resolver = answers({v4(refusing_port()), v4(c.second_listens ? port_of(good) : refusing_port())});
        probe& p = make(o);
        std::vector<ended>& ends = new_ends();
        p.ends_out = &ends;
        const time_point start = clock.now();
        ASSERT_TRUE(p.connect_to("two.test", 0));
        ASSERT_TRUE(connected_or_ended(p, ends));
        EXPECT_EQ(clock.now(), start) << "no head start was waited out";
        if (c.second_listens) {
            EXPECT_TRUE(ends.empty());
            EXPECT_EQ(p.peer_endpoint(), "127.0.0.1:" + std::to_string(port_of(good)));
            p.close_now();
        } else {
            EXPECT_EQ(ends, (std::vector<ended>{{close_reason::refused, ECONNREFUSED}}));
        }
        pass(2);
        EXPECT_EQ(loop().owned(), 0u);
    }
}

TEST_F(names, the_connect_timeout_covers_every_attempt) {
    const black_hole first = make_black_hole();
    const black_hole second = make_black_hole();
    connection_options o;
    o.connect_timeout = 2s;
    o.happy_eyeballs_delay = 250ms;
    o.resolver = answers({v4(first.port), v4(second.port)});
    probe& p = make(o);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    pass();  // the loop's own eventfd, made by its first pass
    const int before = open_descriptors();
    ASSERT_TRUE(p.connect_to("two.test", 0));
    ASSERT_TRUE(pass_until([&] { return p.state() == phase::connecting; }, 2000));
    after(250ms);
    EXPECT_EQ(open_descriptors(), before + 2) << "both attempts under way";
    after(2s - 250ms - 1ns);
    EXPECT_TRUE(ends.empty());
    after(1ns);
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::connect_timeout, ETIMEDOUT}}));
    pass(2);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(loop().owned(), 0u);
}

}  // namespace
}  // namespace host_tests
