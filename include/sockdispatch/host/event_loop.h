// The loop driver: passes of `dispatcher::loop1`, each with a fresh timeout
// (the next timer's due time, or none), the timers that are due after each,
// and the freeing of closed dispatchers it owns once their entries are swept.
//
// While `run` runs, the loop keeps one channel of its own registered: the
// read end of a pipe that a stop signal writes to. So a pass always has
// something to wait on (a pass in which every channel declines would
// otherwise return at once and spin), and a signal that lands just before
// select still wakes it. `run` returns after `stop()`, after SIGINT or
// SIGTERM when `stop_on_signals` asked for it, or when nothing but that pipe
// is registered and no timer is pending.
//
// A host that drives `dispatcher::loop1` itself may still use `timers()`:
// `timeout_for_next_timer` gives the pass its timeout, `run_timers` runs
// what is due, `free_swept` frees what it owns.
#ifndef SOCKDISPATCH_EVENT_LOOP_H
#define SOCKDISPATCH_EVENT_LOOP_H

#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "sockdispatch/dispatcher.h"
#include "sockdispatch/host/timer.h"

namespace sockdispatch {

class event_loop {
public:
    explicit event_loop(clock_source& clock = monotonic_clock());
    ~event_loop();  // closes what it owns that is still open, sweeps, frees
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    timer_queue& timers() { return timers_; }

    // The time, read at most once per pass: the first call after a wait
    // reads the clock, later ones in the same pass reuse it. Cheap enough to
    // stamp every read and write with.
    time_point now() {
        if (stale_) {
            now_ = timers_.now();
            stale_ = false;
        }
        return now_;
    }

    // Runs passes until stopped or nothing is left; 0 after a stop or when
    // done, -1 if the wake-up pipe could not be made (errno says why).
    int run();
    // One pass, then the timers, then the freeing. False once nothing but
    // the loop's own pipe is registered and no timer is pending.
    bool run_once();
    void stop() { stop_ = true; }
    bool stopping() const { return stop_; }
    // SIGINT and SIGTERM stop `run` (one loop at a time may ask). SIGPIPE is
    // ignored by every loop: a send to a reset peer must not kill the host.
    void stop_on_signals();
    // True once SIGINT or SIGTERM arrived.
    static bool stop_signal_received();

    // Ownership: the loop frees each dispatcher it owns once it is closed and
    // no entry of `channels` points to it any more.
    template <class T, class... Args>
    T& make(Args&&... args) {
        auto owned = std::make_unique<T>(std::forward<Args>(args)...);
        T& d = *owned;
        owned_.push_back(std::move(owned));
        return d;
    }
    void own(std::unique_ptr<dispatcher> d) { owned_.push_back(std::move(d)); }
    // Tells the loop that an owned dispatcher closed, so the next free_swept
    // looks for it (it also looks every so many passes for ones that closed
    // without saying so).
    void closed_one() { ++closed_unfreed_; }
    std::size_t owned() const { return owned_.size(); }
    // Closes every owned dispatcher still open; call outside a pass.
    void close_all();

    // For a host that runs the passes itself.
    timeval* timeout_for_next_timer(timeval& storage);
    std::size_t run_timers();
    void free_swept();

private:
    bool only_own_channel_left() const;
    bool open_wakeup();
    void close_wakeup();

    timer_queue timers_;
    time_point now_{};
    bool stale_ = true;
    bool stop_ = false;
    std::size_t closed_unfreed_ = 0;
    unsigned passes_since_scan_ = 0;
    std::vector<std::unique_ptr<dispatcher>> owned_;
    std::unique_ptr<dispatcher> wakeup_;
};

// True while an entry of `channels` points to d.
bool registered(const dispatcher& d);

}  // namespace sockdispatch

#endif
