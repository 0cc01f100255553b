// Timers on CLOCK_MONOTONIC: a 4-ary min-heap of (due, sequence) with each
// timer's heap index kept in the timer, so cancelling needs no search and
// equal due times run in the order they were scheduled. The heap holds the
// keys beside the pointers, so sifting compares without visiting timers.
//
// A `timer` is an object the host owns (a member of a connection, say); the
// queue only points to it while it is pending. Starting a pending timer again
// moves it; cancelling a timer that fired or was cancelled does nothing.
// Nothing is allocated once the heap's storage has grown to its peak.
#ifndef SOCKDISPATCH_TIMER_H
#define SOCKDISPATCH_TIMER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sockdispatch {

// Nanoseconds on a monotonic clock.
using nanoseconds = std::chrono::nanoseconds;
using time_point = std::chrono::time_point<std::chrono::steady_clock, nanoseconds>;

// Where the queue reads the time. The default is CLOCK_MONOTONIC; tests give
// a manual one and move it by hand.
class clock_source {
public:
    virtual ~clock_source() = default;
    virtual time_point now() = 0;
};

clock_source& monotonic_clock();

class manual_clock : public clock_source {
public:
    time_point now() override { return now_; }
    void advance(nanoseconds by) { now_ += by; }
    void set(time_point t) { now_ = t; }

private:
    time_point now_{nanoseconds(1'000'000'000)};
};

class timer_queue;

class timer {
public:
    using callback = std::function<void()>;

    timer(timer_queue& queue, callback on_fire);
    ~timer();  // cancels
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    void start(nanoseconds delay);  // arm, or re-arm if pending
    void start_at(time_point due);
    void cancel();
    bool pending() const { return index_ != not_queued; }
    time_point due() const { return due_; }

private:
    friend class timer_queue;
    static constexpr std::size_t not_queued = static_cast<std::size_t>(-1);

    timer_queue& queue_;
    callback on_fire_;
    time_point due_{};
    std::size_t index_ = not_queued;
};

class timer_queue {
public:
    explicit timer_queue(clock_source& clock = monotonic_clock());
    ~timer_queue();  // leaves every pending timer cancelled
    timer_queue(const timer_queue&) = delete;
    timer_queue& operator=(const timer_queue&) = delete;

    time_point now() { return clock_.now(); }
    clock_source& clock() { return clock_; }

    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    // The earliest due time; only when !empty().
    time_point next_due() const { return heap_.front().due; }
    // Time until the earliest timer is due (zero if overdue), or a negative
    // value when none is pending: "wait without limit".
    nanoseconds time_to_next();
    // Runs every timer due now in (due, scheduling) order and returns how
    // many ran. A timer that a callback starts, even one already due, waits
    // for the next call; one started for a time already passed is due at the
    // time this call read, so it sorts behind every timer this call runs.
    std::size_t run_due();
    void reserve(std::size_t n) { heap_.reserve(n); }

private:
    friend class timer;
    struct slot {
        time_point due;
        std::uint64_t sequence;
        timer* owner;
    };
    void schedule(timer& t, time_point due);
    void remove(timer& t);
    static bool before(const slot& a, const slot& b) {
        return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
    }
    void place(std::size_t i, const slot& s) {
        heap_[i] = s;
        s.owner->index_ = i;
    }
    void sift_up(std::size_t i, slot s);
    void sift_down(std::size_t i, slot s);
    std::size_t earliest_child(std::size_t first, std::size_t n) const;
    std::size_t sink_hole(std::size_t i);

    clock_source& clock_;
    std::vector<slot> heap_;
    std::uint64_t next_sequence_ = 0;
    bool running_ = false;  // inside run_due, which read the time as running_now_
    time_point running_now_{};
};

}  // namespace sockdispatch

#endif
