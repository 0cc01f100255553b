// Work handed to the loop: tasks posted from other threads and from the
// loop's own, stop() from another thread, and what becomes of tasks that
// never ran. The tests that wait run on the real clock, with a guard timer
// that ends a run which missed its wake-up, so a fault fails instead of
// hanging.
#include <memory>
#include <stdexcept>
#include <thread>

#include "host_test.h"

namespace host_tests {
namespace {

using posting = host_test;

// A real loop kept waiting by a connection that never hears anything, and a
// guard that ends the run if nothing else does.
struct waiting_loop {
    explicit waiting_loop(host_test& t, nanoseconds guard_after = 5s)
        : guard(loop.timers(), [this] {
              guard_fired = true;
              loop.stop();
          }) {
        auto [fd, peer] = t.unix_pair();
        quiet = &loop.make<probe>(loop);
        EXPECT_TRUE(quiet->adopt(fd));
        guard.start(guard_after);
    }
    event_loop loop{test_support::test_engine()};
    probe* quiet = nullptr;
    bool guard_fired = false;
    timer guard;
};

TEST_F(posting, tasks_from_several_threads_all_run_in_each_threads_order) {
    constexpr int threads = 4;
    constexpr int per_thread = 100'000;
    waiting_loop w(*this, 60s);
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(threads);  // written by the loop's thread only
    int total = 0;
    int off_thread = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                w.loop.post([&, t, i] {
                    if (std::this_thread::get_id() != loop_thread) ++off_thread;
                    seen[static_cast<std::size_t>(t)].push_back(i);
                    if (++total == threads * per_thread) w.loop.stop();
                });
            }
        });
    }
    EXPECT_EQ(w.loop.run(), 0);
    for (std::thread& p : posters) p.join();
    EXPECT_FALSE(w.guard_fired) << total << " of " << threads * per_thread << " ran";
    EXPECT_EQ(off_thread, 0);
    for (int t = 0; t < threads; ++t) {
        const std::vector<int>& s = seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(s.size(), static_cast<std::size_t>(per_thread)) << "thread " << t;
        for (int i = 0; i < per_thread; ++i) ASSERT_EQ(s[static_cast<std::size_t>(i)], i) << "thread " << t;
    }
}

// The loop waits in select with no timer near and no socket event coming;
// only the eventfd the other thread writes ends the wait.
TEST_F(posting, another_thread_wakes_a_waiting_loop) {
    struct row {
        const char* name;
        void (*from_another_thread)(event_loop&, bool& ran);
    };
    const row rows[] = {
        {"a posted task stops it",
         [](event_loop& l, bool& ran) {
             l.post([&l, &ran] {
                 ran = true;
                 l.stop();
             });
         }},
        {"stop()",
         [](event_loop& l, bool& ran) {
             ran = true;
             l.stop();
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        waiting_loop w(*this);
        bool ran = false;
        std::thread other([&] {
            std::this_thread::sleep_for(100ms);  // the loop is in select by then
            r.from_another_thread(w.loop, ran);
        });
        EXPECT_EQ(w.loop.run(), 0);
        other.join();
        EXPECT_TRUE(ran);
        EXPECT_FALSE(w.guard_fired) << "the wait was not woken";
        EXPECT_TRUE(w.loop.stopping());
        EXPECT_TRUE(w.quiet->is_open());
    }
}

// A stop from another thread is one request like any: with no run running,
// it ends the next one before its first pass, and only that one.
TEST_F(posting, a_stop_from_another_thread_between_runs_ends_the_next_run_only) {
    waiting_loop w(*this);
    std::thread([&] { w.loop.stop(); }).join();
    int ran = 0;
    w.loop.post([&] { ++ran; });
    EXPECT_EQ(w.loop.run(), 0);
    EXPECT_EQ(ran, 0) << "a pass ran after the stop";
    w.loop.post([&] {
        ++ran;
        w.loop.stop();
    });
    EXPECT_EQ(w.loop.run(), 0);
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(w.guard_fired);
}

// Posted while no run runs, from another thread or this one: the next pass
// runs them, and a run does not take waiting tasks for nothing left to do,
// also with nothing registered and no timer. What a task posts runs in a
// later pass, so a task that keeps posting cannot hold one pass forever.
TEST_F(posting, tasks_run_at_the_next_pass_and_keep_a_run_going) {
    std::string ran;
    std::thread([&] { loop().post([&] { ran += 'a'; }); }).join();
    loop().post([&] {
        ran += 'b';
        loop().post([&] {
            ran += 'c';
            loop().post([&] { ran += 'd'; });
        });
    });
    EXPECT_EQ(ran, "");
    pass();
    EXPECT_EQ(ran, "ab");
    pass();
    EXPECT_EQ(ran, "abc");
    EXPECT_EQ(loop().run(), 0);
    EXPECT_EQ(ran, "abcd");
    EXPECT_FALSE(loop().stopping());
    EXPECT_TRUE(dispatcher::channels.empty());
}

TEST_F(posting, a_task_that_throws_leaves_the_rest_of_its_batch_for_the_next_pass) {
    std::string ran;
    loop().post([&] { ran += 'a'; });
    loop().post([&] {
        ran += 'b';
        throw std::runtime_error("task");
    });
    loop().post([&] { ran += 'c'; });
    EXPECT_THROW(pass(), std::runtime_error);
    EXPECT_EQ(ran, "ab");
    EXPECT_FALSE(loop().in_callback()) << "the scope was left set";
    pass();
    EXPECT_EQ(ran, "abc") << "the one that threw ran again, or the rest never did";
}

// Tasks hold what they captured; a loop destroyed first destroys them
// without running them, the batch left by a task that threw included.
TEST_F(posting, tasks_never_run_are_destroyed_with_the_loop) {
    auto held = std::make_shared<int>(0);
    int ran = 0;
    loop().post([&] { throw std::runtime_error("task"); });
    loop().post([&ran, held] { ++ran; });
    EXPECT_THROW(pass(), std::runtime_error);
    std::thread([&] {
        for (int i = 0; i < 3; ++i) loop().post([&ran, held] { ++ran; });
    }).join();
    EXPECT_EQ(held.use_count(), 5);
    destroy_loop();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace host_tests
