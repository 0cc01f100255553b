// The loop driver: when run returns, stopping (by call and by signal), the
// wake-up eventfd that keeps a pass from spinning, when owned connections are
// freed, and the select timeout it derives from the timers.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "host_test.h"

namespace host_tests {
namespace {

using loop_driver = host_test;

// Stops a run that missed its signal, so that the test fails instead of
// waiting for ever.
struct run_guard {
    run_guard(event_loop& real, nanoseconds after)
        : alarm(real.timers(), [this, &real] {
              fired = true;
              real.stop();
          }) {
        alarm.start(after);
    }
    bool fired = false;
    timer alarm;
};

// Runs `real` while another thread sends `sig` to the process 100 ms in. With
// `sig` blocked here and open only on the sender, the handler runs there, so
// only what it writes to the loop's eventfd can wake the wait. Returns run's
// result, or -2 where the signal could not be blocked.
int run_while_another_thread_signals(event_loop& real, int sig) {
    sigset_t one, before;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const int blocked = ::pthread_sigmask(SIG_BLOCK, &one, &before);
    if (blocked != 0) {
        ADD_FAILURE() << "pthread_sigmask: " << std::strerror(blocked);
        return -2;
    }
    std::thread sender([one, sig] {
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), sig);
    });
    const int result = real.run();
    sender.join();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
}

TEST_F(loop_driver, run_returns_at_once_with_nothing_registered_and_no_timer) {
    EXPECT_EQ(loop().run(), 0);
    EXPECT_TRUE(dispatcher::channels.empty()) << "the wake-up channel stays registered";
    EXPECT_FALSE(loop().run_once());
}

TEST_F(loop_driver, run_fails_when_it_cannot_make_its_pipe) {
    timer t(loop().timers(), [] {});
    t.start(0ns);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    errno = 0;
    const int result = loop().run();
    const int err = errno;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EMFILE);
    EXPECT_TRUE(t.pending()) << "ran without its eventfd";
}

TEST_F(loop_driver, runs_timers_with_no_channel_registered) {
    std::string fired;
    timer second(loop().timers(), [&] { fired += 'b'; });
    timer first(loop().timers(), [&] {
        fired += 'a';
        second.start(1s);
        clock.advance(1s);  // due when the next pass looks
    });
    first.start(0ns);
    EXPECT_EQ(loop().run(), 0);
    EXPECT_EQ(fired, "ab");
    EXPECT_TRUE(loop().timers().empty());
}

TEST_F(loop_driver, stop_from_a_callback_ends_run_with_channels_still_open) {
    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);  // asks to read; nothing ever comes
    timer stopper(loop().timers(), [&] { loop().stop(); });
    stopper.start(0ns);
    EXPECT_EQ(loop().run(), 0);
    EXPECT_TRUE(loop().stopping());
    EXPECT_TRUE(p.is_open());
    EXPECT_EQ(dispatcher::channels.size(), 1u) << "the wake-up channel is gone, the connection is not";
}

// With every channel declining, select would have nothing to wait on and the
// pass would return at once; the loop's eventfd gives it something. On the real
// clock: a spinning loop asks thousands of times in 50 ms.
TEST_F(loop_driver, a_pass_in_which_every_channel_declines_waits) {
    struct declining : dispatcher {
        int asked = 0;
        bool readable() override {
            ++asked;
            return false;
        }
    };
    auto [fd, peer] = unix_pair();
    declining d;
    d.set_fileno(fd, true);
    event_loop real(test_support::test_engine());
    timer done(real.timers(), [&] { d.close(); });
    done.start(50ms);
    EXPECT_EQ(real.run(), 0);
    EXPECT_TRUE(d.closed);
    EXPECT_LE(d.asked, 3);
    EXPECT_TRUE(dispatcher::channels.empty());
}

// The signal tests run on the real clock, so that a guard timer ends a
// run that missed the signal.
TEST_F(loop_driver, sigterm_stops_run_when_asked_to) {
    event_loop real(test_support::test_engine());
    real.stop_on_signals();
    auto [fd, peer] = unix_pair();
    probe& p = real.make<probe>(real);
    ASSERT_TRUE(p.adopt(fd));  // asks to read; nothing ever comes
    run_guard guard(real, 5s);
    timer raiser(real.timers(), [] { std::raise(SIGTERM); });
    raiser.start(0ns);
    EXPECT_EQ(real.run(), 0);
    EXPECT_FALSE(guard.fired);
    EXPECT_TRUE(event_loop::stop_signal_received());
    EXPECT_TRUE(p.is_open());
}

// The signal lands while the loop waits in select, on another thread: only
// the byte the handler writes to the eventfd wakes the wait.
TEST_F(loop_driver, a_signal_handled_on_another_thread_wakes_the_wait) {
    event_loop real(test_support::test_engine());
    real.stop_on_signals();
    auto [fd, peer] = unix_pair();
    ASSERT_TRUE(real.make<probe>(real).adopt(fd));
    run_guard guard(real, 10s);

    EXPECT_EQ(run_while_another_thread_signals(real, SIGTERM), 0);
    EXPECT_FALSE(guard.fired);
    EXPECT_TRUE(event_loop::stop_signal_received());
}

// A signal the host asked for comes as a callback of the loop, in a pass
// after it arrived: arrivals before that pass run it once, a later one runs
// it again, and an empty callback gives the signal its default back.
TEST_F(loop_driver, a_watched_signal_runs_its_callback_in_the_loop) {
    int runs = 0;
    bool inside = false;
    ASSERT_TRUE(loop().on_signal(SIGUSR1, [&] {
        ++runs;
        inside = loop().in_callback();
    }));
    std::raise(SIGUSR1);
    std::raise(SIGUSR1);
    EXPECT_EQ(runs, 0) << "ran in the handler";
    pass();
    EXPECT_EQ(runs, 1) << "arrivals before a pass run it once";
    EXPECT_TRUE(inside) << "not run as a callback of the loop";
    pass();
    EXPECT_EQ(runs, 1);
    std::raise(SIGUSR1);
    pass();
    EXPECT_EQ(runs, 2);

    ASSERT_TRUE(loop().on_signal(SIGUSR1, {}));
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A stop signal is a stop request like stop(): stopping() says so from its
// arrival, between runs and inside the pass it came in, not only once the
// run it ends has returned.
TEST_F(loop_driver, stopping_is_true_from_the_arrival_of_a_stop_signal) {
    loop().stop_on_signals();
    EXPECT_FALSE(loop().stopping());
    std::raise(SIGTERM);
    EXPECT_TRUE(loop().stopping()) << "between runs";
    EXPECT_EQ(loop().run(), 0);
    EXPECT_TRUE(loop().stopping());

    struct bounded {
        explicit bounded(event_loop& loop)
            : t(loop.timers(), [this, &loop] {
                  if (++passes >= 100) {
                      loop.stop();
                      return;
                  }
                  t.start(0ns);
              }) {
            t.start(0ns);
        }
        timer t;
        int passes = 0;
    } guard(loop());
    bool seen = false;
    timer raiser(loop().timers(), [&] {
        std::raise(SIGTERM);
        seen = loop().stopping();
    });
    raiser.start(0ns);
    EXPECT_EQ(loop().run(), 0);
    EXPECT_LT(guard.passes, 100) << "the stop signal was lost";
    EXPECT_TRUE(seen) << "in the pass the signal came in";
    EXPECT_TRUE(loop().stopping());
}

// A watched SIGTERM is the callback's, no longer a stop; what sigaction
// refuses is refused with its errno; a loop's end gives back each signal
// it watched.
TEST_F(loop_driver, a_watched_signal_is_the_loops_until_it_goes_and_refusals_say_why) {
    loop().stop_on_signals();
    int terms = 0;
    ASSERT_TRUE(loop().on_signal(SIGTERM, [&] { ++terms; }));
    std::raise(SIGTERM);
    pass();
    EXPECT_EQ(terms, 1);
    EXPECT_FALSE(event_loop::stop_signal_received()) << "a watched SIGTERM still counted as a stop";

    for (const int signo : {SIGKILL, SIGSTOP, 0, NSIG}) {
        SCOPED_TRACE(signo);
        errno = 0;
        EXPECT_FALSE(loop().on_signal(signo, [] {}));
        EXPECT_EQ(errno, EINVAL);
    }

    // What the host had before, the default or its own choice, comes back.
    for (void (*before)(int) : {SIG_DFL, SIG_IGN}) {
        struct sigaction host {};
        host.sa_handler = before;
        sigemptyset(&host.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR2, &host, nullptr), 0);
        {
            event_loop other(test_support::test_engine());
            ASSERT_TRUE(other.on_signal(SIGUSR2, [] {}));
            struct sigaction now {};
            ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
            EXPECT_NE(now.sa_handler, before);
        }
        struct sigaction now {};
        ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, before) << "the loop's end did not give back the host's action";
    }
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    ::sigaction(SIGUSR2, &reset, nullptr);
}

// It wakes a run waiting in select, sent from another thread; stopping is
// then the callback's to ask.
TEST_F(loop_driver, a_watched_signal_wakes_the_wait) {
    event_loop real;
    auto [fd, peer] = unix_pair();
    ASSERT_TRUE(real.make<probe>(real).adopt(fd));
    run_guard guard(real, 10s);
    int hangups = 0;
    ASSERT_TRUE(real.on_signal(SIGHUP, [&] {
        ++hangups;
        real.stop();
    }));

    EXPECT_EQ(run_while_another_thread_signals(real, SIGHUP), 0);
    EXPECT_FALSE(guard.fired);
    EXPECT_EQ(hangups, 1);
    EXPECT_FALSE(event_loop::stop_signal_received()) << "a hangup is no stop";
}

TEST_F(loop_driver, owned_connections_are_freed_once_their_entry_is_swept) {
    auto [fa, pa] = unix_pair();
    auto [fb, pb] = unix_pair();
    std::vector<ended>& a_ends = new_ends();
    probe& a = adopt(fa);
    adopt(fb);
    a.ends_out = &a_ends;
    a.data = [](probe& p) { p.close_now(); };
    ASSERT_EQ(::write(pa, "x", 1), 1);
    EXPECT_EQ(loop().owned(), 2u);

    pass();
    EXPECT_EQ(a_ends, (std::vector<ended>{{close_reason::local, 0}}));
    ASSERT_EQ(loop().owned(), 2u) << "freed while an entry still points to it";
    EXPECT_TRUE(registered(a));
    pass();  // the sweep of this pass reads the closed entry
    EXPECT_EQ(loop().owned(), 1u);
    EXPECT_EQ(dispatcher::channels.count(fa), 0u);
}

// Closed with the module's close, past the connection, the loop is not
// told; the connection's own timer finds it, ends it and lets it be freed.
TEST_F(loop_driver, one_closed_without_telling_the_loop_is_freed_at_its_next_timeout) {
    auto [fd, peer] = unix_pair();
    connection_options o;
    o.idle_timeout = 5s;
    probe& p = adopt(fd, o);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    static_cast<dispatcher&>(p).close();
    pass(3);
    EXPECT_EQ(loop().owned(), 1u) << "nothing told the loop";
    after(5s);
    pass();
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::local, 0}}));
    EXPECT_EQ(loop().owned(), 0u);
}

TEST_F(loop_driver, a_callback_closes_another_connection) {
    auto [fa, pa] = unix_pair();
    auto [fb, pb] = unix_pair();
    std::vector<ended>& ends = new_ends();
    probe& a = adopt(fa);
    probe& b = adopt(fb);
    a.ends_out = b.ends_out = &ends;
    a.data = [&b](probe&) { b.close_now(); };
    b.data = [&a](probe&) { a.close_now(); };
    ASSERT_EQ(::write(pa, "x", 1), 1);
    ASSERT_EQ(::write(pb, "y", 1), 1);  // both ready in the same pass

    pass();
    EXPECT_EQ(a.data_calls + b.data_calls, 1) << "a closed connection still got its event";
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::local, 0}}));
    EXPECT_NE(a.is_open(), b.is_open());
    pass();
    EXPECT_EQ(loop().owned(), 1u);
    destroy_loop();  // the survivor's end still goes to `ends`
    EXPECT_EQ(ends.size(), 2u);
}

TEST_F(loop_driver, its_destruction_closes_what_is_still_open) {
    auto [fd, peer] = unix_pair();
    std::vector<ended>& ends = new_ends();
    adopt(fd).ends_out = &ends;
    destroy_loop();
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::local, 0}}));
    EXPECT_TRUE(read_available(peer).eof);
}

// A host that drives the passes itself calls run_timers after each: the
// time stamped on reads must move on even with no timer pending.
TEST_F(loop_driver, passes_a_host_drives_itself_read_the_clock_anew) {
    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);
    const auto host_pass = [this] {
        timeval storage{};
        timeval zero{0, 0};
        EXPECT_EQ(loop().timeout_for_next_timer(storage), nullptr);
        dispatcher::loop1(&zero);
        loop().run_timers();
        loop().free_swept();
    };
    ASSERT_EQ(::write(peer, "a", 1), 1);
    host_pass();
    const time_point first = p.last_activity();
    clock.advance(5s);
    ASSERT_EQ(::write(peer, "b", 1), 1);
    host_pass();
    EXPECT_EQ(p.received, "ab");
    EXPECT_EQ(p.last_activity(), first + 5s);
}

TEST_F(loop_driver, the_select_timeout_is_the_next_due_time_rounded_up_to_a_microsecond) {
    struct row {
        nanoseconds left;
        long sec, usec;
    };
    const row rows[] = {
        {0ns, 0, 0},    {1ns, 0, 1},           {999ns, 0, 1},        {1000ns, 0, 1},
        {1001ns, 0, 2}, {999'999'001ns, 1, 0}, {1500ms, 1, 500'000}, {-3s, 0, 0},  // overdue
    };
    timeval storage{};
    EXPECT_EQ(loop().timeout_for_next_timer(storage), nullptr) << "no timer: wait without limit";
    timer t(loop().timers(), [] {});
    for (const row& r : rows) {
        t.start(r.left);
        const timeval* tv = loop().timeout_for_next_timer(storage);
        ASSERT_EQ(tv, &storage);
        EXPECT_EQ(tv->tv_sec, r.sec) << r.left.count() << " ns";
        EXPECT_EQ(tv->tv_usec, r.usec) << r.left.count() << " ns";
    }
}

// A stop from a callback ends that run only: the next runs again, here to
// let what is still open finish (stop listening, then run to drain).
TEST_F(loop_driver, after_a_stop_from_a_callback_the_next_run_runs_again) {
    auto [fd, peer] = unix_pair();
    probe& p = adopt(fd);
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    int fired = 0;
    timer stopper(loop().timers(), [&] {
        ++fired;
        loop().stop();
    });
    stopper.start(0ns);
    EXPECT_EQ(loop().run(), 0);
    EXPECT_EQ(fired, 1);
    ASSERT_TRUE(p.is_open());
    timer closer(loop().timers(), [&] { p.close_now(); });
    closer.start(1s);
    clock.advance(1s);
    EXPECT_EQ(loop().run(), 0) << "returns once nothing is left";
    EXPECT_FALSE(loop().stopping());
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::local, 0}}));
    EXPECT_EQ(loop().owned(), 0u);
}

}  // namespace
}  // namespace host_tests
