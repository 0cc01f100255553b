// The timer queue on a manual clock: order, cancelling and re-arming, what
// callbacks may do to the queue while it runs them, and a million timers.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host_test.h"

namespace host_tests {
namespace {

class timers : public ::testing::Test {
protected:
    manual_clock clock;
    timer_queue queue{clock};
    std::string fired;

    // A timer that appends its name to `fired`.
    timer& named(char name) {
        made_.push_back(std::make_unique<timer>(queue, [this, name] { fired += name; }));
        return *made_.back();
    }

private:
    std::vector<std::unique_ptr<timer>> made_;
};

TEST_F(timers, run_in_due_order_with_ties_in_scheduling_order) {
    const time_point t0 = clock.now();
    // Due offsets in ms, in scheduling order: a..h.
    const int due[] = {3, 1, 2, 1, 3, 0, 2, 9};
    for (int i = 0; i < 8; ++i)
        named(static_cast<char>('a' + i)).start_at(t0 + std::chrono::milliseconds(due[i]));

    EXPECT_EQ(queue.size(), 8u);
    EXPECT_EQ(queue.time_to_next(), 0ns);
    EXPECT_EQ(queue.run_due(), 1u);  // only f is due at t0
    EXPECT_EQ(fired, "f");
    EXPECT_EQ(queue.time_to_next(), 1ms);

    clock.advance(3ms);
    EXPECT_EQ(queue.run_due(), 6u);
    EXPECT_EQ(fired, "fbdcgae");
    EXPECT_EQ(queue.time_to_next(), 6ms);
    clock.advance(10ms);
    EXPECT_EQ(queue.time_to_next(), 0ns) << "overdue is zero, not negative";
    EXPECT_EQ(queue.run_due(), 1u);
    EXPECT_TRUE(queue.empty());
    EXPECT_LT(queue.time_to_next(), 0ns) << "none pending: wait without limit";
    EXPECT_EQ(queue.run_due(), 0u);
}

TEST_F(timers, cancel_and_rearm) {
    timer& a = named('a');
    timer& b = named('b');
    timer& c = named('c');
    timer& d = named('d');
    a.start(1ms);
    b.start(2ms);
    c.start(3ms);
    d.start(4ms);

    b.cancel();
    EXPECT_FALSE(b.pending());
    b.cancel();      // cancelled twice: nothing
    d.start(500us);  // moved earlier, ahead of a
    a.start(5ms);    // moved later, behind c
    c.start(3ms);    // the same due time again: still pending once
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(d.due(), clock.now() + 500us);

    clock.advance(10ms);
    EXPECT_EQ(queue.run_due(), 3u);
    EXPECT_EQ(fired, "dca");
    EXPECT_FALSE(a.pending());
    a.cancel();  // after it fired: nothing
    EXPECT_TRUE(queue.empty());

    // A tie after re-arming goes by the new scheduling order.
    a.start(1ms);
    c.start(1ms);
    a.start(1ms);
    clock.advance(1ms);
    queue.run_due();
    EXPECT_EQ(fired, "dcaca");
}

TEST_F(timers, callbacks_change_the_queue_while_it_runs) {
    timer& later = named('L');  // due in this run, cancelled by the first callback
    timer& other = named('O');  // started by a callback: waits for the next run
    std::unique_ptr<timer> self_freeing;
    int self_runs = 0;
    timer self_rearming(queue, [&] {
        fired += 'S';
        if (++self_runs < 3) self_rearming.start(0ns);  // due again at once
    });
    timer first(queue, [&] {
        fired += 'F';
        later.cancel();
        other.start(0ns);
        self_freeing.reset();  // frees a pending timer of this run
    });
    self_freeing = std::make_unique<timer>(queue, [&] { fired += 'X'; });
    timer& last = named('Z');
    std::unique_ptr<timer> frees_itself;
    frees_itself = std::make_unique<timer>(queue, [&] {
        fired += 'R';
        frees_itself.reset();  // its own timer, as its last act
    });

    first.start_at(clock.now());
    later.start_at(clock.now());
    self_freeing->start_at(clock.now());
    self_rearming.start_at(clock.now());
    frees_itself->start_at(clock.now());
    last.start_at(clock.now());

    EXPECT_EQ(queue.run_due(), 4u);
    EXPECT_EQ(fired, "FSRZ");
    EXPECT_EQ(queue.size(), 2u);  // other and self_rearming, both due now
    EXPECT_EQ(queue.time_to_next(), 0ns);
    EXPECT_EQ(queue.run_due(), 2u);
    EXPECT_EQ(fired, "FSRZOS");
    EXPECT_EQ(queue.run_due(), 1u);
    EXPECT_EQ(fired, "FSRZOSS");
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(frees_itself, nullptr);
}

// A callback that starts a timer for a time already passed must not hold
// back the timers that were due in this run: they are behind it in the heap.
TEST_F(timers, a_timer_started_in_the_past_by_a_callback_holds_nothing_back) {
    timer& past = named('P');
    timer starter(queue, [&] {
        fired += 'A';
        past.start_at(clock.now() - 5ms);
    });
    timer& due_too = named('B');
    starter.start_at(clock.now() - 1ms);
    due_too.start_at(clock.now());

    EXPECT_EQ(queue.run_due(), 2u);
    EXPECT_EQ(fired, "AB");
    EXPECT_TRUE(past.pending());
    EXPECT_EQ(past.due(), clock.now()) << "due as of the run that started it";
    EXPECT_EQ(queue.run_due(), 1u);
    EXPECT_EQ(fired, "ABP");
}

// A delay beyond the clock's range is the far end of it, never a wrap to
// the other end: max() is "not in this program's life", min() "at once".
TEST_F(timers, a_delay_past_the_clocks_range_stops_at_its_end) {
    timer& never = named('N');
    timer& at_once = named('A');
    never.start(nanoseconds::max());
    at_once.start(nanoseconds::min());
    EXPECT_EQ(never.due(), time_point::max());
    EXPECT_LT(at_once.due(), clock.now());
    EXPECT_EQ(queue.time_to_next(), 0ns);
    EXPECT_EQ(queue.run_due(), 1u);
    EXPECT_EQ(fired, "A");
    clock.advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(queue.run_due(), 0u);
    EXPECT_TRUE(never.pending());
    EXPECT_GT(queue.time_to_next(), std::chrono::hours(24 * 365));
}

TEST_F(timers, a_destroyed_queue_leaves_its_timers_cancelled) {
    auto q = std::make_unique<timer_queue>(clock);
    timer t(*q, [] {});
    t.start(1ms);
    q.reset();
    EXPECT_FALSE(t.pending());
    t.cancel();
}

// Sizes for a CI run under a memory checker; the order is what is tested.
constexpr std::size_t million = 1'000'000;

TEST_F(timers, a_million_fire_in_order) {
    std::mt19937_64 random(20261223);
    std::vector<std::uint32_t> order;
    order.reserve(million);
    std::vector<std::int64_t> due(million);
    std::deque<timer> all;
    queue.reserve(million);
    for (std::size_t i = 0; i < million; ++i) {
        due[i] = static_cast<std::int64_t>(random() % 100'000);  // many ties
        all.emplace_back(queue, [&order, i] { order.push_back(static_cast<std::uint32_t>(i)); });
        all.back().start_at(clock.now() + nanoseconds(due[i]));
    }
    clock.advance(100'000ns);
    ASSERT_EQ(queue.run_due(), million);
    ASSERT_EQ(order.size(), million);
    std::size_t out_of_order = 0;
    for (std::size_t k = 1; k < million; ++k) {
        const std::uint32_t a = order[k - 1], b = order[k];
        if (!(due[a] < due[b] || (due[a] == due[b] && a < b))) ++out_of_order;
    }
    EXPECT_EQ(out_of_order, 0u);
}

TEST_F(timers, a_million_scheduled_and_cancelled) {
    std::mt19937_64 random(7);
    long runs = 0;
    std::deque<timer> all;
    for (std::size_t i = 0; i < million; ++i) {
        all.emplace_back(queue, [&runs] { ++runs; });
        all.back().start(nanoseconds(static_cast<std::int64_t>(random() % 1'000'000)));
    }
    // Cancelled in an order unrelated to the heap's; one in ten left.
    std::vector<std::size_t> which(million);
    for (std::size_t i = 0; i < million; ++i) which[i] = i;
    std::shuffle(which.begin(), which.end(), random);
    for (std::size_t k = 0; k < million; ++k)
        if (which[k] % 10 != 0) all[which[k]].cancel();
    EXPECT_EQ(queue.size(), million / 10);
    clock.advance(1ms);
    EXPECT_EQ(queue.run_due(), million / 10);
    EXPECT_EQ(runs, static_cast<long>(million / 10));
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace host_tests
