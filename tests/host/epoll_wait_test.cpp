// The epoll engine's wait gets the next timer's due time as its timeout: to
// the nanosecond through epoll_pwait2, and where the kernel lacks that call
// (ENOSYS) through epoll_wait in milliseconds rounded up. Linked with
// --wrap=epoll_pwait2,--wrap=epoll_wait: the wraps note the timeout and
// report no events, so no test waits. epoll_ctl is wrapped too, counted and
// passed on: what an idle pass costs in changes to the kernel's set.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "capture.h"
#include "probe.h"
#include "sockdispatch/host/listener.h"

namespace {

struct seen_wait {
    bool fine = false;     // epoll_pwait2, else epoll_wait
    long long nanos = -2;  // -1: no limit
    int millis = -2;
};
seen_wait last;
int waits = 0;
bool pwait2_missing = false;
int set_changes = 0;

}  // namespace

extern "C" {
int __real_epoll_pwait2(int, epoll_event*, int, const timespec*, const sigset_t*);
int __real_epoll_wait(int, epoll_event*, int, int);
int __real_epoll_ctl(int, int, int, epoll_event*);

int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    ++set_changes;
    return __real_epoll_ctl(epfd, op, fd, event);
}

int __wrap_epoll_pwait2(int, epoll_event*, int, const timespec* timeout, const sigset_t*) {
    ++waits;
    if (pwait2_missing) {
        errno = ENOSYS;
        return -1;
    }
    last = {true, timeout == nullptr ? -1 : timeout->tv_sec * 1'000'000'000LL + timeout->tv_nsec, -2};
    return 0;
}

int __wrap_epoll_wait(int, epoll_event*, int, int ms) {
    ++waits;
    last = {false, -2, ms};
    return 0;
}
}

namespace host_tests {
namespace {

using namespace std::chrono_literals;

TEST(epoll_wait, the_timeout_is_the_next_due_time_to_the_nanosecond_or_milliseconds_rounded_up) {
    struct wait_case {
        const char* name;
        std::optional<nanoseconds> due;  // none: no timer
        bool pwait2;
        seen_wait expected;
    };
    const wait_case cases[] = {
        {"fine", 1'500'250ns, true, {true, 1'500'250, -2}},
        {"seconds and a nanosecond", 2s + 1ns, true, {true, 2'000'000'001, -2}},
        {"no timer waits without limit", std::nullopt, true, {true, -1, -2}},
        {"no epoll_pwait2: rounded up", 1'500'250ns, false, {false, -2, 2}},
        {"no epoll_pwait2: a whole millisecond stays", 1ms, false, {false, -2, 1}},
        {"no epoll_pwait2, no timer", std::nullopt, false, {false, -2, -1}},
    };
    capture::clear();  // the recording print functions, which the module's lines go to
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        dispatcher::channels.clear();
        manual_clock clock;
        event_loop loop(clock, engine::epoll);
        ASSERT_EQ(loop.waits_with(), engine::epoll);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        probe& p = loop.make<probe>(loop);
        ASSERT_TRUE(p.adopt(sv[0]));  // something to wait on
        timer t(loop.timers(), [] {});
        if (c.due) t.start(*c.due);
        pwait2_missing = !c.pwait2;
        last = {};
        waits = 0;
        loop.run_once();
        EXPECT_EQ(last.fine, c.expected.fine);
        EXPECT_EQ(last.nanos, c.expected.nanos);
        EXPECT_EQ(last.millis, c.expected.millis);
        // Once ENOSYS came, later waits go to epoll_wait at once.
        waits = 0;
        loop.run_once();
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(last.fine, c.pwait2);
        t.cancel();
        p.close_now();
        loop.run_once();
        ::close(sv[1]);
    }
    dispatcher::channels.clear();
}

// An idle pass changes nothing in the kernel's set: not for a connection,
// the loop's wake-up or a listener. A host's own dispatcher is re-sent each
// pass (it may be another file at the same number by then).
TEST(epoll_wait, an_idle_pass_changes_nothing_in_the_kernels_set_but_a_hosts_dispatchers) {
    capture::clear();
    dispatcher::channels.clear();
    pwait2_missing = false;
    manual_clock clock;
    event_loop loop(clock, engine::epoll);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    probe& p = loop.make<probe>(loop);
    ASSERT_TRUE(p.adopt(sv[0]));
    listener l(loop, [] { return nullptr; });
    std::string error;
    ASSERT_TRUE(l.open("127.0.0.1", 0, error)) << error;
    timer t(loop.timers(), [] {});
    t.start(std::chrono::seconds(1));  // something pending, so every run_once passes
    loop.run_once();
    loop.run_once();  // settled
    set_changes = 0;
    for (int i = 0; i < 10; ++i) loop.run_once();
    EXPECT_EQ(set_changes, 0) << "idle passes sent the kernel what it had";

    int hs[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, hs), 0);
    struct reader : dispatcher {
        bool readable() override { return true; }
    } own;
    own.set_fileno(hs[0], true);
    loop.run_once();
    set_changes = 0;
    for (int i = 0; i < 10; ++i) loop.run_once();
    EXPECT_EQ(set_changes, 10) << "a host's dispatcher: once a pass";

    own.close();
    loop.run_once();
    t.cancel();
    l.stop_listening();
    p.close_now();
    loop.run_once();
    ::close(sv[1]);
    ::close(hs[1]);
    dispatcher::channels.clear();
}

}  // namespace
}  // namespace host_tests
