// Counts allocations and frees with a replaced global operator new and
// delete, in a binary of its own: once the timer heap has grown, arming, re-arming and cancelling
// allocate nothing, and neither do the passes of connections echoing data
// with a timeout set. The print functions here do nothing: the recording
// ones allocate for every line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "probe.h"
#include "sockdispatch/diagnostics.h"
#include "test_engine.h"

namespace {

bool counting = false;
long allocations = 0;

void* counted(std::size_t n) {
    void* p = std::malloc(n != 0 ? n : 1);
    if (counting && p != nullptr) ++allocations;
    return p;
}

// Out of line: inlined into a delete, GCC would pair its free with operator
// new and warn, not knowing that this operator new is malloc.
__attribute__((noinline)) void release(void* p) {
    if (p == nullptr) return;
    if (counting) ++allocations;  // a free in a steady pass is as bad as an allocation
    std::free(p);
}

void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return or_throw(counted(n)); }
void* operator new[](std::size_t n) { return or_throw(counted(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

void srv_dbgprintf(const char*, ...) {}
void srv_internal_dbgprintf(const char*, ...) {}

namespace host_tests {
namespace {

class allocations_after_growth : public ::testing::Test {
protected:
    void SetUp() override {
        // A memory checker may put its own operator new in place of ours.
        start();
        delete new int(0);
        const long seen = stop();
        if (seen != 2) GTEST_SKIP() << "operator new is not the one counting";
        dispatcher::channels.clear();
    }
    static void start() {
        allocations = 0;
        counting = true;
    }
    static long stop() {
        counting = false;
        return allocations;
    }
};

TEST_F(allocations_after_growth, arming_rearming_and_cancelling_timers_allocate_nothing) {
    manual_clock clock;
    timer_queue queue(clock);
    std::deque<timer> timers;
    for (int i = 0; i < 1000; ++i) timers.emplace_back(queue, [] {});
    for (int i = 0; i < 1000; ++i) timers[i].start(std::chrono::milliseconds(i));  // the peak

    start();
    for (int i = 0; i < 1000; ++i) timers[i].start(std::chrono::milliseconds(1000 - i));  // re-armed
    for (int i = 0; i < 1000; i += 2) timers[i].cancel();
    for (int i = 0; i < 1000; i += 2) timers[i].start(std::chrono::milliseconds(i % 7));
    clock.advance(std::chrono::seconds(2));
    const std::size_t ran = queue.run_due();
    for (int i = 0; i < 1000; ++i) timers[i].start(std::chrono::milliseconds(i));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(ran, 1000u);
}

TEST_F(allocations_after_growth, a_steady_echo_allocates_nothing_per_pass) {
    manual_clock clock;
    constexpr int count = 8;
    int peers[count];
    {
        event_loop loop(clock, test_support::test_engine());
        connection_options options;
        options.idle_timeout = std::chrono::seconds(30);
        timer tick(loop.timers(), [] {});
        for (int i = 0; i < count; ++i) {
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
            peers[i] = sv[1];
            probe& p = loop.make<probe>(loop, options);
            p.data = echo;
            ASSERT_TRUE(p.adopt(sv[0]));
        }
        const auto round = [&](long* made) {
            char bytes[64] = "ping";
            for (int i = 0; i < count; ++i) ASSERT_EQ(::write(peers[i], bytes, sizeof bytes), 64);
            clock.advance(std::chrono::seconds(31));  // every idle timer fires and re-arms
            if (made != nullptr) start();
            tick.start(std::chrono::nanoseconds(0));
            loop.run_once();
            if (made != nullptr) *made += stop();
            for (int i = 0; i < count; ++i) ASSERT_EQ(::read(peers[i], bytes, sizeof bytes), 64);
        };
        for (int i = 0; i < 3; ++i) round(nullptr);  // the pipe, heap and map have grown
        long made = 0;
        for (int i = 0; i < 200; ++i) round(&made);  // past the loop's periodic scan, too
        EXPECT_EQ(made, 0);
        EXPECT_EQ(loop.owned(), static_cast<std::size_t>(count));
    }
    for (int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace host_tests
