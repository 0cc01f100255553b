// Failures loopback sockets do not produce, injected at the system-call
// seam: a send or receive failing with an error other than a reset, a
// connect failing at once, accept errors the listener steps over, a socket
// file it cannot remove, and a picked port taken on a name's other address;
// and answers of the system's resolver this machine's files do not give.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "host_test.h"
#include "stderr_capture.h"

// getaddrinfo answers these, when there are any, in this order.
static std::vector<std::string> scripted_answers;
static std::vector<addrinfo*> scripted_lists;

extern "C" {
int __real_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**);
void __real_freeaddrinfo(addrinfo*);

int __wrap_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
    if (scripted_answers.empty()) return __real_getaddrinfo(host, service, hints, out);
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const std::string& text : scripted_answers) {
        auto* a = new addrinfo{};
        auto* address = new sockaddr_storage{};
        a->ai_socktype = SOCK_STREAM;
        a->ai_addr = reinterpret_cast<sockaddr*>(address);
        auto* v4 = reinterpret_cast<sockaddr_in*>(address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
        if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            a->ai_family = v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(std::atoi(service)));
            a->ai_addrlen = sizeof *v4;
        } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            a->ai_family = v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(std::atoi(service)));
            a->ai_addrlen = sizeof *v6;
        }
        *tail = a;
        tail = &a->ai_next;
    }
    scripted_lists.push_back(head);
    *out = head;
    return 0;
}

void __wrap_freeaddrinfo(addrinfo* list) {
    const auto ours = std::find(scripted_lists.begin(), scripted_lists.end(), list);
    if (ours == scripted_lists.end()) {
        __real_freeaddrinfo(list);
        return;
    }
    scripted_lists.erase(ours);
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
        delete list;
        list = next;
    }
}
}

namespace host_tests {
namespace {

class seam : public host_test {
public:
    void SetUp() override {
        host_test::SetUp();
        faults::reset();
    }
    void TearDown() override {
        EXPECT_EQ(faults::pending(), 0) << "an injected outcome was never taken";
        faults::reset();
        scripted_answers.clear();
        EXPECT_TRUE(scripted_lists.empty()) << "a lookup's answer was never freed";
        host_test::TearDown();
    }
};

TEST_F(seam, a_send_or_receive_failing_otherwise_ends_with_failed_and_its_errno) {
    struct row {
        const char* name;
        faults::call what;
        int err;
    };
    const row rows[] = {
        {"receive", faults::call::read, EIO},
        {"send", faults::call::send, ENOBUFS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto [fd, peer] = unix_pair();
        probe& p = adopt(fd);
        std::vector<ended>& ends = new_ends();
        p.ends_out = &ends;
        faults::inject(faults::fail(r.what, r.err));
        if (r.what == faults::call::read) {
            ASSERT_EQ(::write(peer, "x", 1), 1);
            pass();
        } else {
            p.write("x");
        }
        EXPECT_EQ(ends, (std::vector<ended>{{close_reason::failed, r.err}}));
        pass();
        EXPECT_EQ(ends.size(), 1u);
    }
}

// The sends a connection made since the log was reset.
int sends_on(int fd) {
    const std::string prefix = "send(" + std::to_string(fd) + ",";
    const std::vector<std::string> calls = faults::calls_made();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.compare(0, prefix.size(), prefix) == 0;
    }));
}

// Writes made while a callback runs go out when it returns, gathered: a
// line to every member of a chat from one member's input, three writes to
// each, is one send per member; so are two writes from a timer, and those
// of tasks posted from another thread to two members.
TEST_F(seam, writes_made_in_a_callback_go_out_in_one_send_per_connection) {
    constexpr int members = 5;
    std::vector<probe*> chat;
    std::vector<int> peers;
    for (int i = 0; i < members; ++i) {
        auto [fd, peer] = unix_pair();
        chat.push_back(&adopt(fd));
        peers.push_back(peer);
    }
    chat[0]->data = [&](probe& from) {
        for (probe* m : chat) {
            if (m == &from) continue;
            m->write("alice: ");
            m->write(from.input());
            m->write("\n");
        }
        from.consume(from.input().size());
    };
    ASSERT_EQ(::write(peers[0], "hi", 2), 2);
    faults::reset();
    pass();
    for (int i = 1; i < members; ++i) {
        EXPECT_EQ(sends_on(chat[i]->fileno), 1) << "member " << i;
        EXPECT_EQ(read_available(peers[i]).bytes, "alice: hi\n");
    }

    timer later(loop().timers(), [&] {
        chat[1]->write("one ");
        chat[1]->write("two\n");
    });
    later.start(1s);
    faults::reset();
    after(1s);
    EXPECT_EQ(sends_on(chat[1]->fileno), 1);
    EXPECT_EQ(read_available(peers[1]).bytes, "one two\n");

    std::thread([&] {
        for (int i = 2; i <= 3; ++i) {
            loop().post([&, i] {
                chat[i]->write("three ");
                chat[i]->write("four\n");
            });
            loop().post([&, i] { chat[i]->write("five\n"); });
        }
    }).join();
    faults::reset();
    pass();
    for (int i = 2; i <= 3; ++i) {
        EXPECT_EQ(sends_on(chat[i]->fileno), 1) << "member " << i;
        EXPECT_EQ(read_available(peers[i]).bytes, "three four\nfive\n");
    }
}

TEST_F(seam, a_connect_failing_at_once_is_reported_as_connect_failed) {
    probe& p = make();
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    faults::inject(faults::fail(faults::call::connect, ENETUNREACH));
    EXPECT_TRUE(p.connect_to("127.0.0.1", 9)) << "an attempt was started";
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::connect_failed, ENETUNREACH}}));
    EXPECT_FALSE(faults::is_open(p.fileno));
    EXPECT_EQ(p.connects, 0);
}

TEST_F(seam, accept_steps_over_a_connection_that_went_away) {
    std::vector<probe*> made;
    listener l(loop(), [&]() -> std::unique_ptr<connection> {
        auto p = std::make_unique<probe>(loop());
        made.push_back(p.get());
        return p;
    });
    std::string error;
    ASSERT_TRUE(l.open("127.0.0.1", 0, error)) << error;
    const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(static_cast<unsigned short>(l.port()));
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    faults::inject(faults::fail(faults::call::accept, ECONNABORTED));
    faults::inject(faults::fail(faults::call::accept, EINTR));
    EXPECT_TRUE(pass_until([&] { return faults::pending() == 0; }, 200));
    EXPECT_EQ(made.size(), 1u) << "gave up on the backlog after an error it can step over";
    EXPECT_EQ(l.stats().accepted, 1u);
}

// The failure is one of the layer's own messages: it goes to the log sink
// like the others, not past it to stderr.
TEST_F(seam, a_socket_file_that_cannot_be_removed_is_told_to_the_log_sink) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdseam-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << std::strerror(errno);
    const std::string path = dir + "/kept.sock";
    std::vector<std::string> lines;
    set_log_sink(
        [](void* context, const char* line, std::size_t length) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(line, length);
        },
        &lines);
    std::string told;
    {
        listener l(loop(), nullptr);
        std::string error;
        ASSERT_TRUE(l.open_unix(path, error)) << error;
        faults::inject(faults::fail(faults::call::unlink, EACCES));
        stderr_capture err;
        l.stop_listening();
        told = err.take();
    }
    set_log_sink(nullptr);
    EXPECT_EQ(told, "");
    EXPECT_EQ(lines, std::vector<std::string>{"sockdispatch: unlink " + path + ": " + std::strerror(EACCES)});
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    pass();
}

// A name with two addresses, opened on port 0: the port the system picked
// for the first may be taken on the second. A new pick is tried a few
// times; a port the caller named is not replaced.
TEST_F(seam, a_port_the_system_picked_that_is_taken_on_another_address_is_picked_again) {
    const auto two_addresses = [](const std::string&, int port) {
        resolved r;
        for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
            socket_address a;
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a.address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, ip, &v4->sin_addr);
            a.length = sizeof(sockaddr_in);
            r.addresses.push_back(a);
        }
        return r;
    };
    struct taken {
        const char* name;
        bool port_zero;
        int attempts_taken;  // the second address's bind fails in these
        bool opens;
    };
    const taken cases[] = {
        {"once", true, 1, true},
        {"at every pick", true, 8, false},
        {"a port the caller named", false, 1, false},
    };
    for (const taken& c : cases) {
        SCOPED_TRACE(c.name);
        listener_options o;
        o.resolver = two_addresses;
        listener l(loop(), nullptr, o);
        int port = 0;
        if (!c.port_zero) {
            listener probe_port(loop(), nullptr);
            std::string error;
            ASSERT_TRUE(probe_port.open("127.0.0.1", 0, error)) << error;
            port = probe_port.port();
        }
        for (int i = 0; i < c.attempts_taken; ++i) {
            faults::inject(faults::pass(faults::call::bind));
            faults::inject(faults::fail(faults::call::bind, EADDRINUSE));
        }
        std::string error;
        EXPECT_EQ(l.open("two.test", port, error), c.opens) << error;
        EXPECT_EQ(faults::pending(), 0);
        if (c.opens) {
            const std::string p = std::to_string(l.port());
            EXPECT_EQ(l.endpoints(), (std::vector<std::string>{"127.0.0.1:" + p, "127.0.0.2:" + p}));
        } else {
            EXPECT_NE(error.find(std::strerror(EADDRINUSE)), std::string::npos) << error;
            EXPECT_EQ(l.sockets(), 0u);
        }
        l.stop_listening();
        pass();
    }
}

// A newcomer whose descriptor cannot be adopted is shed; the listener and
// its loop count it alike, and neither as a connection that ended.
TEST_F(seam, a_newcomer_that_cannot_be_adopted_counts_alike_in_listener_and_loop) {
    std::vector<probe*> made;
    listener l(loop(), [&]() -> std::unique_ptr<connection> {
        auto p = std::make_unique<probe>(loop());
        made.push_back(p.get());
        return p;
    });
    std::string error;
    ASSERT_TRUE(l.open("127.0.0.1", 0, error)) << error;
    const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(static_cast<unsigned short>(l.port()));
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    faults::inject(faults::fail(faults::call::fcntl, EBADF));  // the adopt's F_GETFL
    ASSERT_TRUE(pass_until([&] { return !made.empty(); }, 200));
    pass();
    EXPECT_EQ(l.connections(), 0u);
    EXPECT_EQ(l.stats().shed, 1u);
    EXPECT_EQ(to_string(l.stats()), to_string(loop().counters()));
    EXPECT_EQ(to_string(l.stats()), "accepted 1, refused 0, evicted 0, shed 1; closed: none");
}

// A client tries the first answer's family first, then the families in
// turn, each in the system's order; a listener keeps the system's order.
// An address the system gives twice is tried once.
TEST_F(seam, a_lookup_orders_its_answers_for_a_client_and_keeps_them_for_a_listener) {
    struct row {
        std::vector<std::string> system;
        bool passive;
        std::vector<std::string> tried;
    };
    const row rows[] = {
        {{"::1", "127.0.0.1", "::2", "::3", "127.0.0.2"},
         false,
         {"::1", "127.0.0.1", "::2", "127.0.0.2", "::3"}},
        {{"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1"},
         false,
         {"127.0.0.1", "::1", "127.0.0.2", "127.0.0.3"}},
        {{"127.0.0.1", "127.0.0.1", "::1", "::1"}, false, {"127.0.0.1", "::1"}},
        {{"::1", "::2", "127.0.0.1", "127.0.0.1"}, true, {"::1", "::2", "127.0.0.1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.system) + (r.passive ? " for a listener" : " for a client"));
        scripted_answers = r.system;
        const resolved found = resolve_address("two.test", 7007, r.passive);
        scripted_answers.clear();
        ASSERT_EQ(found.error, 0) << found.message;
        std::vector<std::string> tried;
        for (const socket_address& a : found.addresses) {
            char text[INET6_ADDRSTRLEN] = "?";
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(a.address);
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a.address);
            const bool is_v6 = a.address.ss_family == AF_INET6;
            inet_ntop(a.address.ss_family, is_v6 ? static_cast<const void*>(&v6.sin6_addr) : &v4.sin_addr,
                      text, sizeof text);
            EXPECT_EQ(ntohs(is_v6 ? v6.sin6_port : v4.sin_port), 7007);
            EXPECT_EQ(a.length, is_v6 ? sizeof v6 : sizeof v4);
            tried.emplace_back(text);
        }
        EXPECT_EQ(tried, r.tried);
    }
}

}  // namespace
}  // namespace host_tests
