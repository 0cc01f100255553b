// The loop driver: passes of `dispatcher::loop1`, each with a fresh timeout
// (the next timer's due time, or none), the timers that are due after each,
// and the freeing of closed dispatchers it owns once their entries are swept.
//
// While `run` runs, the loop keeps one channel of its own registered: an
// eventfd that a stop request, a posted task and a stop signal write to. So
// a pass always has something to wait on (a pass in which every channel
// declines would otherwise return at once and spin), and a wake-up that
// lands just before select still ends the wait. `run` returns after a stop
// request, or when nothing but that channel is registered, no timer is
// pending and no posted task waits.
//
// Signals as events: `on_signal` runs a callback in the loop's thread, in a
// pass after the signal came (the handler only counts it and writes to the
// eventfd), as a callback of the loop: HUP for a reload, USR1 for a report.
// Signals that come several times before the pass run it once.
//
// Stopping: each stop request, `stop()` or SIGINT/SIGTERM once
// `stop_on_signals` asked for it, ends exactly one `run`: the one running, or
// the next one if none is (that one then returns before its first pass). A
// later `run` runs again until its own request, so "stop listening, then run
// again to drain" is two calls. Not re-entrant: `run` and `run_once` must not
// be called from a callback.
//
// Callbacks do not nest. While any callback of the loop's connections or
// timers runs, work that would run another callback (sending what it wrote
// to another connection, reporting that one's end) waits in the loop's
// deferred list, and runs once the outermost callback has returned.
//
// Threads: the loop, its connections and timers belong to the thread that
// runs it. Only `post` and `stop` may be called from another thread;
// nothing else is locked or safe to call there. The loop must outlive every
// thread that may still call them.
//
// Engines: `engine::select` (the default) runs each pass as
// `dispatcher::loop1`, exactly as the module does. `engine::epoll` (Linux)
// waits with epoll instead: the layer's connections tell the loop when what
// they want changes, so an idle one costs nothing per pass, and descriptors
// of 1024 and above work. Dispatchers of the host's own registered beside
// them are still asked readable/writable every pass and get the same hooks,
// but not the module's trace of a pass nor events in ascending key order.
//
// A host that drives `dispatcher::loop1` itself may still use `timers()`:
// `timeout_for_next_timer` gives the pass its timeout, `run_timers` serves
// the input transports hold, runs the posted tasks, the timers that are due
// and the deferred work, `free_swept` frees what it owns. Its own wait is
// not woken by a post from another thread.
#ifndef SOCKDISPATCH_EVENT_LOOP_H
#define SOCKDISPATCH_EVENT_LOOP_H

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "sockdispatch/dispatcher.h"
#include "sockdispatch/host/timer.h"

namespace sockdispatch {

class event_loop;

// A channel of the layer's own (a connection), as the loop sees it: work it
// leaves for later, and a way to close it with a report. The loop's
// bookkeeping for it lives here, so no list needs a search.
//
// The three steps are plain functions the client hands over, not virtual
// ones: the loop's calls then carry no dynamic type check of their own, and
// UBSan's check opens a pipe the first time it meets a type, which a server
// at its descriptor limit cannot (it reported sound calls as invalid).
class loop_client {
public:
    struct steps {
        // What was left for the loop: send what callbacks queued, report an end.
        void (*run_deferred)(loop_client&);
        // Input a transport already holds: select cannot report it.
        void (*run_pending)(loop_client&);
        // Closes at once and reports it (the loop's destruction, close_all).
        void (*close_for_loop)(loop_client&);
        // The client's own entry in `channels`, which an engine asks.
        dispatcher& (*channel)(loop_client&);
    };
    explicit loop_client(const steps& s) : steps_(&s) {}
    loop_client(const loop_client&) = delete;
    loop_client& operator=(const loop_client&) = delete;

protected:
    ~loop_client() = default;
    bool on_loop_lists() const { return deferred_ || pending_ || ending_ || owned_ || touched_ || polled_; }

private:
    friend class event_loop;
    const steps* steps_;
    bool deferred_ = false;
    bool pending_ = false;
    bool ending_ = false;  // on the loop's closing list
    bool owned_ = false;
    bool touched_ = false;  // its interest is looked at before the next wait
    bool polled_ = false;   // the epoll engine holds a slot for it
    std::size_t owned_slot_ = 0;
};

// How the loop waits; see event_loop.
enum class engine : unsigned char { select, epoll };

// The descriptors the loop's connections hold, accepted and connected out
// alike: what a listener's cap counts, so a relay's two descriptors per
// client need no arithmetic. A connection takes one once its descriptor is
// open and gives it back when it is closed.
class descriptor_budget {
public:
    std::size_t held() const { return held_; }
    void take() { ++held_; }
    void give_back() { --held_; }

private:
    std::size_t held_ = 0;
};

// What a listener counts, and the loop over all of its listeners and
// connections: newcomers, and the ends by their close_reason (connection.h).
struct connection_counters {
    static constexpr std::size_t reasons = 16;
    unsigned long accepted = 0;  // handed to the factory
    unsigned long evicted = 0;   // closed to make room for a newcomer
    unsigned long refused = 0;   // newcomers closed at the cap
    unsigned long shed = 0;      // dropped for want of descriptors, or above the engine's ceiling
    unsigned long closed[reasons] = {};
};

class event_loop {
public:
    explicit event_loop(clock_source& clock = monotonic_clock(), engine e = engine::select);
    explicit event_loop(engine e) : event_loop(monotonic_clock(), e) {}
    ~event_loop();  // closes what it owns that is still open, sweeps, frees
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    timer_queue& timers() { return timers_; }
    engine waits_with() const { return epoll_ != nullptr ? engine::epoll : engine::select; }
    // One above the highest descriptor number the engine can watch.
    std::size_t descriptor_ceiling() const;
    descriptor_budget& descriptors() { return descriptors_; }
    const descriptor_budget& descriptors() const { return descriptors_; }
    // Its connections in their transport's handshake now; a listener stops
    // a batch of accepts at its max_handshakes. Kept by the connections.
    std::size_t handshaking() const { return handshaking_; }
    void handshake_began() { ++handshaking_; }
    void handshake_ended() { --handshaking_; }

    // The time, read once for a pass's socket callbacks and once more
    // before its timers: the first call after a wait reads the clock, later
    // ones reuse it. Cheap enough to stamp every read and write with.
    time_point now() {
        if (stale_) {
            now_ = timers_.now();
            stale_ = false;
        }
        return now_;
    }

    // Runs passes until stopped or nothing is left; 0 after a stop or when
    // done, -1 if the wake-up eventfd could not be made (errno says why).
    int run();
    // The deferred work, one pass, the input transports hold, the posted
    // tasks and the timers (run_timers), then the freeing. False once nothing
    // but the loop's own channel is registered, no timer is pending and no
    // posted task waits.
    bool run_once();
    // Asks the running `run` to return, or the next one if none runs, and
    // wakes its wait. Callable from any thread.
    void stop();
    // True from a stop request until the next `run` begins.
    bool stopping() const;
    // Runs `fn` in the loop's thread, inside a callback scope of the loop
    // (what it writes goes out gathered once the batch it ran in returns),
    // in the order each thread posted; a waiting loop wakes at once. Callable
    // from any thread, and from the loop's own, callbacks included; what a
    // task posts runs in a later pass. Posted while no `run` runs, it runs at
    // the next pass. Tasks never run by the time the loop is destroyed are
    // destroyed without running.
    void post(std::function<void()> fn);
    // SIGINT and SIGTERM stop `run` (one loop at a time may ask). SIGPIPE is
    // ignored by every loop: a send to a reset peer must not kill the host.
    void stop_on_signals();
    // True once SIGINT or SIGTERM arrived.
    static bool stop_signal_received();
    // Runs `fn` in the loop after each arrival of `signo`; an empty `fn`
    // gives the signal its default action back. Watching SIGINT or SIGTERM
    // takes it from stop_on_signals. One loop per signal; the loop's
    // destruction gives back what it took. False, with errno, when sigaction
    // refused (SIGKILL, SIGSTOP).
    bool on_signal(int signo, std::function<void()> fn);

    // Counted over every connection of the loop and every listener on it.
    connection_counters& counters() { return counters_; }
    const connection_counters& counters() const { return counters_; }

    // Ownership: the loop frees each dispatcher it owns once it is closed and
    // no entry of `channels` points to it any more.
    template <class T, class... Args>
    T& make(Args&&... args) {
        auto owned = std::make_unique<T>(std::forward<Args>(args)...);
        T& d = *owned;
        own(std::move(owned));
        return d;
    }
    template <class T>
    void own(std::unique_ptr<T> d) {
        static_assert(std::is_base_of_v<dispatcher, T>, "the loop owns dispatchers");
        if constexpr (std::is_base_of_v<loop_client, T>) {
            loop_client& client = *d;
            adopt_client(std::unique_ptr<dispatcher>(std::move(d)), client);
        } else {
            plain_.push_back(std::unique_ptr<dispatcher>(std::move(d)));
        }
    }
    std::size_t owned() const { return clients_.size() + plain_.size(); }
    // Closes every owned dispatcher still open; call outside a pass.
    void close_all();

    // For a host that runs the passes itself.
    timeval* timeout_for_next_timer(timeval& storage);
    std::size_t run_timers();
    // Runs the posted tasks waiting now (part of run_timers).
    void run_posted();
    // Runs the callbacks of the signals that came (part of run_timers).
    void run_signals();
    void free_swept();

    // ---- for the layer's channels ----
    // A callback of the loop is running: what a client leaves now waits
    // until the outermost one has returned.
    bool in_callback() const { return first_ != nullptr; }
    // Opened around each callback; the outermost one's done() runs what was
    // deferred. `first` is the client whose callback it is: its own work is
    // done by that callback's end, so it need not queue itself.
    class callback_scope {
    public:
        callback_scope(event_loop& loop, loop_client* first)
            : loop_(loop), outermost_(loop.first_ == nullptr) {
            if (outermost_) loop_.first_ = first != nullptr ? first : &loop_.nobody_;
        }
        // Left by an exception, it only unwinds: the next pass runs what was left.
        ~callback_scope() {
            if (outermost_) loop_.first_ = nullptr;
        }
        callback_scope(const callback_scope&) = delete;
        callback_scope& operator=(const callback_scope&) = delete;
        // The normal end: the outermost runs what was deferred, while it is
        // still inside, so what that work leaves joins the same list.
        void done() {
            if (outermost_) loop_.run_deferred();
        }
        bool outermost() const { return outermost_; }

    private:
        event_loop& loop_;
        bool outermost_;
    };
    // Queues work for when the running callbacks have returned (or for the
    // next pass, when none runs); once per client until it has run.
    void defer(loop_client& c);
    // True when `c` is the client whose callback is the outermost one.
    bool is_first(const loop_client& c) const { return first_ == &c; }
    // Input a transport holds: served after the pass, which then waits not.
    void set_pending(loop_client& c, bool pending);
    // The client has ended: freed, if owned, once no entry points to it.
    void ending(loop_client& c, const dispatcher& d);
    // A client going away takes itself off every list.
    void forget(loop_client& c);
    // The client is about to close its descriptor. The epoll engine takes it
    // out of the kernel's set first: the close alone does not while a child
    // forked since still holds the socket, whose events would then come
    // under the number of whoever is given it next.
    void closing(const dispatcher& d) {
        if (epoll_ != nullptr) unwatch(d);
    }
    // What the client wants to read or write may have changed: the epoll
    // engine asks it again before the next wait; select asks every pass anyway.
    void touch(loop_client& c) {
        if (epoll_ != nullptr && !c.touched_) note_touched(c);
    }
    // A dispatcher of the layer's own that is no client (a listener's
    // socket) says when its socket is new: the epoll engine still asks it
    // every pass, but tells the kernel only when the answer changes, where
    // it re-sends a host's dispatcher's answer each pass (a host may close
    // one and register another at the same number and address in between).
    // It calls `forget_renewed` before it goes (and before it closes a
    // socket still open), whether a sweep or its destructor takes its entry.
    void renewed(const dispatcher& d);
    void forget_renewed(const dispatcher& d);
    // Runs the deferred work now; for a host driving the passes itself.
    void run_deferred() {
        if (!deferred_.empty()) drain_deferred();
    }

private:
    class epoll_engine;
    struct owned_client {
        std::unique_ptr<dispatcher> channel;
        loop_client* client;
    };
    void adopt_client(std::unique_ptr<dispatcher> d, loop_client& c);
    void note_touched(loop_client& c);
    void unwatch(const dispatcher& d);
    long long wait_nanoseconds();
    void drain_deferred();
    void run_pending();
    void free_client(loop_client& c);
    bool only_own_channel_left() const;
    bool nothing_left() const;
    bool stop_requested() const;
    bool open_wakeup();
    void close_wakeup();
    void wake();
    // A posted task waits: queued, or left in the batch by one that threw.
    bool posted_waiting() const {
        return batch_next_ != batch_.size() || posted_flag_.load(std::memory_order_acquire);
    }

    timer_queue timers_;
    descriptor_budget descriptors_;
    std::size_t handshaking_ = 0;
    connection_counters counters_;
    struct signal_watch {
        int signo;
        int seen;
        std::function<void()> fn;
        struct sigaction before;  // what the loop's end gives back
    };
    std::vector<signal_watch> signal_watches_;
    int signal_events_seen_ = 0;
    time_point now_{};
    bool stale_ = true;
    // Set from any thread, read by the loop's.
    std::atomic<bool> stop_pending_{false};
    std::atomic<bool> stopped_{false};
    long signals_seen_ = 0;
    bool stops_on_signals_ = false;  // stop_on_signals was asked
    // The wake-up eventfd: made by the first pass, kept until the loop goes,
    // so a thread that read it never writes to a number reused since.
    std::atomic<int> wake_fd_{-1};
    // Posted tasks. Posting threads take the lock only to append; the loop
    // swaps the whole queue out at once and runs it unlocked.
    std::mutex posted_lock_;
    std::vector<std::function<void()>> posted_;
    std::atomic<bool> posted_flag_{false};      // posted_ is not empty
    std::vector<std::function<void()>> batch_;  // the loop's thread only
    std::size_t batch_next_ = 0;
    // Whose callback is the outermost one running; null outside every callback.
    loop_client* first_ = nullptr;
    // Stands first for a callback of no client's (a timer's).
    struct no_client final : loop_client {
        static void nothing(loop_client&) {}
        static dispatcher& no_channel(loop_client&);
        static constexpr steps none{nothing, nothing, nothing, no_channel};
        no_client() : loop_client(none) {}
    } nobody_;
    std::vector<loop_client*> deferred_;
    std::vector<loop_client*> pending_;
    std::vector<loop_client*> turn_;  // the pending ones this pass serves
    std::vector<std::pair<loop_client*, const dispatcher*>> closing_;
    std::vector<owned_client> clients_;
    std::vector<std::unique_ptr<dispatcher>> plain_;
    std::unique_ptr<dispatcher> wakeup_;
    std::unique_ptr<epoll_engine> epoll_;
    std::vector<loop_client*> touched_;
};

// True while an entry of `channels` points to d.
bool registered(const dispatcher& d);

}  // namespace sockdispatch

#endif
