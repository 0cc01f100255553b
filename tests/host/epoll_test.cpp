// What the epoll engine adds: descriptors of 1024 and above, connections
// asked only when what they want may have changed, the host's own
// dispatchers asked every pass, and those changes reaching the kernel's set
// (read back from /proc/self/fdinfo of the loop's epoll descriptor).
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host_test.h"

namespace host_tests {
namespace {

// These run only with SOCKDISPATCH_TEST_ENGINE=epoll (tests/CMakeLists.txt).
class epoll_engine : public host_test {
public:
    void SetUp() override {
        host_test::SetUp();
        ASSERT_EQ(loop().waits_with(), engine::epoll);
    }
};

// A probe that counts how often the loop asks it what it wants.
class counted : public probe {
public:
    using probe::probe;
    bool readable() override {
        ++asked;
        return probe::readable();
    }
    int asked = 0;
};

// A dispatcher of the host's own, beside the layer's connections.
class plain_reader : public dispatcher {
public:
    explicit plain_reader(int fd) { set_fileno(fd, true); }
    bool readable() override {
        ++asked;
        return true;
    }
    void handle_read() override {
        char buffer[64];
        if (recv(buffer, sizeof buffer, 0) > 0) ++reads;
    }
    int asked = 0;
    int reads = 0;
};

// The loop's epoll descriptor: the only one of this process's.
int epoll_descriptor() {
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    for (int i = 0; i < 4096; ++i) {
        const dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[eventpoll]")
            found = std::atoi(e->d_name);
    }
    ::closedir(dir);
    return found;
}

// What the kernel's set asks for `fd` (EPOLLIN, EPOLLOUT; errors and
// hang-ups it adds by itself), or -1 when the set holds it not.
long long kernel_interest(int epfd, int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string line;
    for (int i = 0; i < 100000 && std::getline(info, line); ++i) {
        std::istringstream fields(line);
        std::string key;
        int target = -1;
        std::string events_key;
        std::string events;
        if (!(fields >> key >> target >> events_key >> events) || key != "tfd:") continue;
        if (target == fd) return std::stoll(events, nullptr, 16) & (EPOLLIN | EPOLLOUT);
    }
    return -1;
}

TEST_F(epoll_engine, an_idle_connection_is_not_asked_while_a_plain_dispatcher_is_asked_every_pass) {
    auto [idle_fd, idle_peer] = unix_pair();
    auto [busy_fd, busy_peer] = unix_pair();
    auto [plain_fd, plain_peer] = unix_pair();
    counted& idle = loop().make<counted>(loop());
    ASSERT_TRUE(idle.adopt(idle_fd));
    counted& busy = loop().make<counted>(loop());
    ASSERT_TRUE(busy.adopt(busy_fd));
    plain_reader plain(plain_fd);
    pass(2);  // both settle in

    const int idle_before = idle.asked;
    const int plain_before = plain.asked;
    constexpr int passes = 50;
    for (int i = 0; i < passes; ++i) {
        ASSERT_EQ(::write(busy_peer, "x", 1), 1);
        pass();
    }
    EXPECT_EQ(idle.asked, idle_before) << "an idle connection was asked again";
    EXPECT_EQ(plain.asked - plain_before, passes) << "the host's dispatcher is asked once a pass";
    EXPECT_GE(busy.asked, passes) << "a connection that read is asked again";
    EXPECT_EQ(busy.received, std::string(passes, 'x'));

    ASSERT_EQ(::write(plain_peer, "y", 1), 1);
    ASSERT_TRUE(pass_until([&] { return plain.reads == 1; }, 50)) << "its events still come";
    ASSERT_EQ(::write(idle_peer, "z", 1), 1);
    ASSERT_TRUE(pass_until([&] { return idle.received == "z"; }, 50)) << "the idle one still reads";
    plain.close();
    pass();  // the sweep takes the plain entry before it goes
    EXPECT_FALSE(registered(plain));
}

// Each step changes what the connection wants; the kernel's set follows.
TEST_F(epoll_engine, interest_changes_reach_the_kernel) {
    auto [fd, peer] = unix_pair();
    connection_options o;
    o.output_capacity = 64 * 1024;
    o.high_watermark = 16 * 1024;
    o.low_watermark = 4 * 1024;
    o.send_buffer = 4096;  // so the kernel takes little of what is queued
    probe& p = adopt(fd, o);
    pass();
    const int epfd = epoll_descriptor();
    ASSERT_GE(epfd, 0);
    const std::string big = pattern(48 * 1024);

    struct step {
        const char* name;
        std::function<void()> act;
        long long want;  // -1: out of the set
    };
    const step steps[] = {
        {"open and idle", [] {}, EPOLLIN},
        {"paused", [&] { p.pause_reading(); }, -1},
        {"resumed", [&] { p.resume_reading(); }, EPOLLIN},
        // The peer reads nothing: a socketpair takes some, the rest stays queued above the mark.
        {"queued above the high mark", [&] { ASSERT_TRUE(p.write(big.data(), big.size())); }, EPOLLOUT},
        {"drained by the peer",
         [&] {
             for (int i = 0; i < 1000 && p.output_size() != 0; ++i) {
                 read_available(peer);
                 pass();
             }
             ASSERT_EQ(p.output_size(), 0u);
         },
         EPOLLIN},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        pass();
        EXPECT_EQ(kernel_interest(epfd, fd), s.want);
    }
    p.close_now();
    pass();
    EXPECT_EQ(kernel_interest(epfd, fd), -1);
}

// A child forked while a connection is open holds its socket, so closing
// ours does not take it out of the kernel's set: the loop must, before the
// close, however the connection ends. Left there, it would report that
// socket's events under the number the next connection is given.
TEST_F(epoll_engine, a_connection_whose_socket_a_child_still_holds_leaves_the_kernels_set) {
    struct ending {
        const char* what;
        void (*end)(probe& p, int peer);
    };
    const ending endings[] = {
        {"closed by the layer", [](probe& p, int) { p.close_now(); }},
        {"the peer's end of stream", [](probe&, int peer) { ::shutdown(peer, SHUT_WR); }},
        // Its read fails, and the module closes the socket past the layer.
        {"reset by the peer",
         [](probe& p, int peer) {
             ASSERT_EQ(::write(p.fileno, "x", 1), 1);  // unread when the peer closes
             const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ASSERT_EQ(::dup2(null, peer), peer);  // closes the peer, its number still kept
             ::close(null);
         }},
    };
    for (const ending& e : endings) {
        auto [fd, peer] = unix_pair();
        probe& p = adopt(fd);
        std::vector<ended>& ends = new_ends();
        p.ends_out = &ends;
        pass();
        const int epfd = epoll_descriptor();
        ASSERT_GE(epfd, 0);
        ASSERT_EQ(kernel_interest(epfd, fd), EPOLLIN) << e.what;
        // What a child forked now would hold: another descriptor of the socket.
        const int copy = keep(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        ASSERT_GE(copy, 0);
        e.end(p, peer);
        EXPECT_TRUE(pass_until([&] { return !ends.empty(); }, 50)) << e.what;
        EXPECT_EQ(kernel_interest(epfd, fd), -1) << e.what << ": the socket the child holds is still watched";
    }
}

// Numbers below 1024 all taken: a connection adopted above it and one a
// listener accepts above it both echo.
TEST_F(epoll_engine, descriptors_of_1024_and_above_work) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    constexpr rlim_t wanted = 1200;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < wanted) GTEST_SKIP() << "hard limit below 1200";
    rlimit raised = saved;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < wanted) raised.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    std::vector<probe*> made;
    listener l(loop(), [&]() -> std::unique_ptr<connection> {
        auto c = std::make_unique<probe>(loop());
        c->data = echo;
        made.push_back(c.get());
        return c;
    });
    std::string error;
    ASSERT_TRUE(l.open("127.0.0.1", 0, error)) << error;
    pass();

    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> fillers{null};
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        ASSERT_EQ(::dup2(null, fd), fd);
        fillers.push_back(fd);
    }
    auto [fd, peer] = unix_pair();
    EXPECT_GE(fd, FD_SETSIZE);
    probe& adopted = adopt(fd);
    adopted.data = echo;
    const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(static_cast<unsigned short>(l.port()));
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(pass_until([&] { return made.size() == 1; }, 200));
    EXPECT_GE(made[0]->fileno, FD_SETSIZE);
    EXPECT_EQ(l.stats().shed, 0u);

    ASSERT_EQ(::write(peer, "above", 5), 5);
    ASSERT_EQ(::write(client, "accepted", 8), 8);
    std::string back_adopted;
    std::string back_accepted;
    const bool echoed = pass_until(
        [&] {
            back_adopted += read_available(peer).bytes;
            back_accepted += read_available(client).bytes;
            return back_adopted == "above" && back_accepted == "accepted";
        },
        200);
    for (int f : fillers) ::close(f);
    adopted.close_now();
    made[0]->close_now();
    pass();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(echoed) << "adopted: '" << back_adopted << "', accepted: '" << back_accepted << "'";
}

}  // namespace
}  // namespace host_tests
