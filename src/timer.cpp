#include "sockdispatch/timer.h"

#include <time.h>

#include <utility>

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

void timer::start(nanoseconds delay) { queue_.schedule(*this, queue_.now() + delay); }

void timer::start_at(time_point due) { queue_.schedule(*this, due); }

void timer::cancel() {
    if (pending()) queue_.remove(*this);
}

timer_queue::timer_queue(clock_source& clock) : clock_(clock) {}

timer_queue::~timer_queue() {
    for (timer* t : heap_) t->index_ = timer::not_queued;
}

nanoseconds timer_queue::time_to_next() {
    if (heap_.empty()) return nanoseconds(-1);
    const nanoseconds left = heap_.front()->due_ - clock_.now();
    return left < nanoseconds(0) ? nanoseconds(0) : left;
}

void timer_queue::schedule(timer& t, time_point due) {
    // Earlier than the running call's time it would sit ahead of the timers
    // that call has still to run, which stops at the first one it must not run.
    if (running_ && due < running_now_) due = running_now_;
    t.due_ = due;
    t.sequence_ = next_sequence_++;
    if (!t.pending()) {
        heap_.push_back(&t);
        sift_up(heap_.size() - 1, &t);
        return;
    }
    // A later sequence never moves a timer up on a tie, so compare by due time.
    const std::size_t i = t.index_;
    if (i > 0 && before(&t, heap_[(i - 1) / arity])) {
        sift_up(i, &t);
    } else {
        sift_down(i, &t);
    }
}

void timer_queue::remove(timer& t) {
    const std::size_t i = t.index_;
    t.index_ = timer::not_queued;
    timer* last = heap_.back();
    heap_.pop_back();
    if (last == &t) return;
    if (i > 0 && before(last, heap_[(i - 1) / arity])) {
        sift_up(i, last);
    } else {
        sift_down(i, last);
    }
}

void timer_queue::sift_up(std::size_t i, timer* t) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / arity;
        if (!before(t, heap_[parent])) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, t);
}

void timer_queue::sift_down(std::size_t i, timer* t) {
    const std::size_t n = heap_.size();
    for (;;) {
        const std::size_t first = i * arity + 1;
        if (first >= n) break;
        const std::size_t last = first + arity < n ? first + arity : n;
        std::size_t best = first;
        for (std::size_t c = first + 1; c < last; ++c) {
            if (before(heap_[c], heap_[best])) best = c;
        }
        if (!before(heap_[best], t)) break;
        place(i, heap_[best]);
        i = best;
    }
    place(i, t);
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
    while (!heap_.empty() && heap_.front()->due_ <= now && heap_.front()->sequence_ < limit) {
        timer* t = heap_.front();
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
