#include "sockdispatch/host/timer.h"

#include <time.h>

#include <utility>

#include "time_sum.h"

namespace sockdispatch {

namespace {

class monotonic : public clock_source {
public:
    time_point now() override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return time_point(nanoseconds(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
    }
};

// Four children a node: half the depth of a binary heap, and the children
// share a cache line.
constexpr std::size_t arity = 4;

}  // namespace

clock_source& monotonic_clock() {
    static monotonic clock;
    return clock;
}

timer::timer(timer_queue& queue, callback on_fire) : queue_(queue), on_fire_(std::move(on_fire)) {}

timer::~timer() { cancel(); }

void timer::start(nanoseconds delay) { queue_.schedule(*this, saturated_sum(queue_.now(), delay)); }

void timer::start_at(time_point due) { queue_.schedule(*this, due); }

void timer::cancel() {
    if (pending()) queue_.remove(*this);
}

timer_queue::timer_queue(clock_source& clock) : clock_(clock) {}

timer_queue::~timer_queue() {
    for (const slot& s : heap_) s.owner->index_ = timer::not_queued;
}

nanoseconds timer_queue::time_to_next() {
    if (heap_.empty()) return nanoseconds(-1);
    const time_point due = heap_.front().due;
    const time_point now = clock_.now();
    return due <= now ? nanoseconds(0) : due - now;  // no difference of far ends
}

inline std::size_t timer_queue::earliest_child(std::size_t first, std::size_t n) const {
    const slot* h = heap_.data();
    if (first + arity <= n) {
        // Two pairs, then their winners.
        const std::size_t a = first + before(h[first + 1], h[first]);
        const std::size_t b = first + 2 + before(h[first + 3], h[first + 2]);
        return before(h[b], h[a]) ? b : a;
    }
    std::size_t best = first;
    for (std::size_t c = first + 1; c < n; ++c) {
        if (before(h[c], h[best])) best = c;
    }
    return best;
}

void timer_queue::schedule(timer& t, time_point due) {
    // Earlier than the running call's time it would sit ahead of the timers
    // that call has still to run, which stops at the first one it must not run.
    if (running_ && due < running_now_) due = running_now_;
    const time_point old_due = t.due_;
    t.due_ = due;
    const slot s{due, next_sequence_++, &t};
    if (!t.pending()) {
        heap_.push_back(s);
        sift_up(heap_.size() - 1, s);
        return;
    }
    // Its parent is before its old key, so a due time no earlier (the new
    // sequence wins no tie) can only move it down: the hole sinks to a leaf
    // and the timer climbs back from there.
    const std::size_t i = t.index_;
    if (due >= old_due) {
        sift_up(sink_hole(i), s);
    } else if (i == 0 || !before(s, heap_[(i - 1) / arity])) {
        sift_down(i, s);
    } else {
        sift_up(i, s);
    }
}

void timer_queue::remove(timer& t) {
    const std::size_t i = t.index_;
    t.index_ = timer::not_queued;
    const slot last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    // The last slot is mostly among the latest: let the hole sink to a leaf
    // along the earlier children, then the last slot climb from there. That
    // skips a comparison a level, and the climb is mostly none.
    sift_up(sink_hole(i), last);
}

void timer_queue::sift_up(std::size_t i, slot s) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / arity;
        if (!before(s, heap_[parent])) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, s);
}

void timer_queue::sift_down(std::size_t i, slot s) {
    const std::size_t n = heap_.size();
    for (;;) {
        const std::size_t first = i * arity + 1;
        if (first >= n) break;
        const std::size_t best = earliest_child(first, n);
        if (!before(heap_[best], s)) break;
        place(i, heap_[best]);
        i = best;
    }
    place(i, s);
}

std::size_t timer_queue::sink_hole(std::size_t i) {
    const std::size_t n = heap_.size();
    for (;;) {
        const std::size_t first = i * arity + 1;
        if (first >= n) return i;
        const std::size_t best = earliest_child(first, n);
        place(i, heap_[best]);
        i = best;
    }
}

std::size_t timer_queue::run_due() {
    if (heap_.empty()) return 0;
    const time_point now = clock_.now();
    // Timers (re-)armed by the callbacks wait for the next call, so one that
    // re-arms itself with no delay cannot hold this call forever.
    const std::uint64_t limit = next_sequence_;
    const bool was_running = running_;
    const time_point was_now = running_now_;
    running_ = true;
    running_now_ = now;
    std::size_t ran = 0;
    while (!heap_.empty() && heap_.front().due <= now && heap_.front().sequence < limit) {
        timer* t = heap_.front().owner;
        remove(*t);
        ++ran;
        // The callback may re-arm or cancel its own timer, or free it as its
        // last act: touch it no more.
        t->on_fire_();
    }
    running_ = was_running;
    running_now_ = was_now;
    return ran;
}

}  // namespace sockdispatch
