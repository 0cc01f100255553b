#include "sockdispatch/host/event_loop.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "epoll_engine.h"

namespace sockdispatch {

namespace {

// Lock-free atomics: the handler may run on any thread, and they stay
// async-signal-safe there.
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler touches these");
// Counts the stop signals; each loop remembers how many it has answered.
std::atomic<int> stop_signals{0};
// The eventfd of the loop whose `run` has its channel registered, else -1.
std::atomic<int> signal_wakeup_fd{-1};
// Epoll loops alive: while there is one, the module takes keys of 1024 and above.
int wide_loops = 0;

// Adds one to the eventfd's count; write(2) is async-signal-safe. The only
// failure, EAGAIN at the count's ceiling, leaves a wake-up pending anyway.
void signal_wakeup(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    stop_signals.fetch_add(1);
    const int fd = signal_wakeup_fd;
    if (fd >= 0) signal_wakeup(fd);
    errno = saved;
}

// The signals delivered as events: counted here by the handler, run by the
// loop that watches them. `event_signals` counts them all, so a pass with
// none tests one number.
std::atomic<int> event_signal_counts[NSIG];
std::atomic<int> event_signals{0};

extern "C" void on_event_signal(int signo) {
    const int saved = errno;
    if (signo > 0 && signo < NSIG) event_signal_counts[signo].fetch_add(1);
    event_signals.fetch_add(1);
    const int fd = signal_wakeup_fd;
    if (fd >= 0) signal_wakeup(fd);
    errno = saved;
}

bool set_handler(int signo, void (*handler)(int), struct sigaction* before = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signo, &action, before) == 0;
}

void ignore_sigpipe() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_DFL) return;  // the host chose already
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

// The loop's eventfd as a channel. It asks to read while there is anything
// else to wait for; when it is alone and no timer is pending it declines,
// so that pass returns and `run` ends. The loop owns the descriptor: the
// channel is only its entry while a `run` runs.
class wakeup_channel : public dispatcher {
public:
    wakeup_channel(int fd, const timer_queue& timers) : timers_(timers) { set_fileno(fd, true); }

    bool readable() override { return !closed && (channels.size() > 1 || !timers_.empty()); }
    void handle_read() override {
        // One read resets the count; EAGAIN means another pass read it first.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fileno, &count, sizeof count);
    }

private:
    const timer_queue& timers_;
};

}  // namespace

bool registered(const dispatcher& d) {
    const auto it = dispatcher::channels.find(d.fileno);
    return it != dispatcher::channels.end() && it->second == &d;
}

dispatcher& event_loop::no_client::no_channel(loop_client&) {
    static dispatcher none;  // never touched, so never asked for
    return none;
}

event_loop::event_loop(clock_source& clock, engine e) : timers_(clock) {
    ignore_sigpipe();
    signals_seen_ = stop_signals;
    if (e == engine::epoll) {
        epoll_ = std::make_unique<epoll_engine>();
        if (epoll_->open() != 0) {
            epoll_.reset();  // select still works
        } else {
            ++wide_loops;
            dispatcher::wide_keys = true;
        }
    }
}

std::size_t event_loop::descriptor_ceiling() const {
    return epoll_ != nullptr ? static_cast<std::size_t>(INT_MAX) : static_cast<std::size_t>(FD_SETSIZE);
}

void event_loop::note_touched(loop_client& c) {
    c.touched_ = true;
    touched_.push_back(&c);
}

event_loop::~event_loop() {
    for (const signal_watch& w : signal_watches_) ::sigaction(w.signo, &w.before, nullptr);
    signal_watches_.clear();
    close_wakeup();
    // Never run; destroyed now, while what they hold may still reach the
    // loop. Out of the queue first: a task's destructor may post.
    std::vector<std::function<void()>> never_run;
    {
        std::lock_guard<std::mutex> lock(posted_lock_);
        never_run.swap(posted_);
        posted_flag_ = false;
    }
    never_run.clear();
    batch_.clear();
    batch_next_ = 0;
    if (const int fd = wake_fd_.exchange(-1); fd >= 0) ::close(fd);
    close_all();
    run_deferred();
    dispatcher::delete_closed_channels();
    free_swept();
    // What the host owns may outlive the loop: nothing may point back here.
    for (loop_client* c : deferred_) {
        if (c != nullptr) c->deferred_ = false;
    }
    for (loop_client* c : pending_) c->pending_ = false;
    for (auto& e : closing_) e.first->ending_ = false;
    for (loop_client* c : touched_) {
        if (c != nullptr) c->touched_ = false;
    }
    touched_.clear();
    deferred_.clear();
    pending_.clear();
    closing_.clear();
    for (owned_client& o : clients_) o.client->owned_ = false;
    clients_.clear();
    plain_.clear();
    if (epoll_ != nullptr) {
        epoll_.reset();
        if (--wide_loops == 0) dispatcher::wide_keys = false;
    }
}

bool event_loop::stop_signal_received() { return stop_signals != 0; }

// A stop signal is a request from its arrival: the handler only counts it.
bool event_loop::stopping() const { return stopped_ || (stops_on_signals_ && stop_signals != signals_seen_); }

bool event_loop::on_signal(int signo, std::function<void()> fn) {
    if (signo <= 0 || signo >= NSIG) {
        errno = EINVAL;
        return false;
    }
    auto it = std::find_if(signal_watches_.begin(), signal_watches_.end(),
                           [signo](const signal_watch& w) { return w.signo == signo; });
    if (!fn) {
        if (it == signal_watches_.end()) return true;
        signal_watches_.erase(it);
        return set_handler(signo, SIG_DFL);
    }
    if (it != signal_watches_.end()) {
        it->fn = std::move(fn);
        return true;
    }
    // Counted from now: an earlier arrival was not this callback's.
    signal_watches_.push_back({signo, event_signal_counts[signo].load(), std::move(fn), {}});
    if (set_handler(signo, on_event_signal, &signal_watches_.back().before)) return true;
    const int err = errno;
    signal_watches_.pop_back();
    errno = err;
    return false;
}

void event_loop::run_signals() {
    const int all = event_signals.load(std::memory_order_acquire);
    if (all == signal_events_seen_) return;
    signal_events_seen_ = all;
    callback_scope scope(*this, nullptr);
    // By index, the callback copied: one may watch or drop signals.
    for (std::size_t i = 0; i < signal_watches_.size(); ++i) {
        signal_watch& w = signal_watches_[i];
        const int count = event_signal_counts[w.signo].load();
        if (count == w.seen) continue;
        w.seen = count;
        const std::function<void()> fn = w.fn;
        fn();
    }
    scope.done();
}

void event_loop::stop_on_signals() {
    stops_on_signals_ = true;
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    if (wakeup_ != nullptr) signal_wakeup_fd = wakeup_->fileno;
}

bool event_loop::open_wakeup() {
    if (wakeup_ != nullptr) return true;
    int fd = wake_fd_.load();
    if (fd < 0) {
        fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return false;
        if (static_cast<std::size_t>(fd) >= descriptor_ceiling()) {
            ::close(fd);
            errno = EMFILE;
            return false;
        }
        // Under the lock: a post that finds no descriptor left its flag for this pass to see.
        std::lock_guard<std::mutex> lock(posted_lock_);
        wake_fd_.store(fd);
    }
    wakeup_ = std::make_unique<wakeup_channel>(fd, timers_);
    signal_wakeup_fd = fd;
    return true;
}

void event_loop::close_wakeup() {
    if (wakeup_ == nullptr) return;
    signal_wakeup_fd = -1;
    // The entry must go before the object does; the descriptor stays for posts.
    if (registered(*wakeup_)) dispatcher::channels.erase(wakeup_->fileno);
    wakeup_.reset();
}

void event_loop::wake() {
    const int fd = wake_fd_.load();
    if (fd >= 0) signal_wakeup(fd);
}

void event_loop::stop() {
    stopped_ = true;
    stop_pending_ = true;
    wake();  // after the flag: a pass the wake-up ends sees it
}

void event_loop::post(std::function<void()> fn) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(posted_lock_);
        // Only the first of a batch wakes: the loop reads the eventfd before it takes the batch.
        if (posted_.empty()) {
            fd = wake_fd_.load(std::memory_order_relaxed);
            posted_flag_.store(true, std::memory_order_relaxed);
        }
        posted_.push_back(std::move(fn));
    }
    if (fd >= 0) signal_wakeup(fd);
}

void event_loop::run_posted() {
    if (batch_next_ == batch_.size()) {
        if (!posted_flag_.load(std::memory_order_acquire)) return;
        batch_.clear();
        batch_next_ = 0;
        std::lock_guard<std::mutex> lock(posted_lock_);
        batch_.swap(posted_);  // posted_ gets the last batch's storage back
        posted_flag_.store(false, std::memory_order_relaxed);
    }
    callback_scope scope(*this, nullptr);  // what the tasks write goes out after the last
    // By index, and the index moved first: a task that throws is not run
    // again, the rest of the batch runs at the next pass.
    while (batch_next_ < batch_.size()) {
        const std::function<void()> task = std::move(batch_[batch_next_++]);
        task();
    }
    scope.done();
}

bool event_loop::only_own_channel_left() const {
    // Asked twice a pass: with two entries or more the wake-up channel's lookup cannot change the answer.
    if (dispatcher::channels.size() > 1) return false;
    const std::size_t own = wakeup_ != nullptr && registered(*wakeup_) ? 1 : 0;
    return dispatcher::channels.size() <= own;
}

bool event_loop::nothing_left() const {
    return only_own_channel_left() && timers_.empty() && pending_.empty() && !posted_waiting();
}

// A signal counts only while this loop listens for it, as it did before.
bool event_loop::stop_requested() const {
    return stop_pending_ || (signal_wakeup_fd >= 0 && stop_signals != signals_seen_);
}

int event_loop::run() {
    if (!open_wakeup()) return -1;
    if (!stop_requested()) {
        stopped_ = false;
        while (!stop_requested() && run_once()) {
        }
    }
    // This run answers the request, also one from another thread that came
    // as it was returning anyway.
    if (stop_pending_.exchange(false) || stop_signals != signals_seen_) stopped_ = true;
    signals_seen_ = stop_signals;
    close_wakeup();
    return 0;
}

bool event_loop::run_once() {
    if (wakeup_ == nullptr && !open_wakeup()) return false;
    run_deferred();  // what was written outside any callback goes out before the wait
    if (nothing_left()) return false;
    timeval storage{};
    timeval* timeout = timeout_for_next_timer(storage);
    stale_ = true;
    if (!dispatcher::channels.empty()) {
        if (epoll_ != nullptr) {
            epoll_->pass(*this, wait_nanoseconds());
        } else {
            dispatcher::loop1(timeout);
        }
    } else if (timeout != nullptr) {  // timers only, and no wake-up channel: sleep until the first is due
        ::select(0, nullptr, nullptr, nullptr, timeout);
    }
    stale_ = true;
    run_timers();
    free_swept();
    return !nothing_left();
}

timeval* event_loop::timeout_for_next_timer(timeval& storage) {
    if (!pending_.empty() || posted_waiting()) {  // work is waiting already: look at the sockets, do not wait
        storage = timeval{0, 0};
        return &storage;
    }
    const nanoseconds left = timers_.time_to_next();
    if (left < nanoseconds(0)) return nullptr;
    // Rounded up: waking a little early would only make an empty pass.
    const long long us = (left.count() + 999) / 1000;
    storage.tv_sec = static_cast<time_t>(us / 1'000'000);
    storage.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    return &storage;
}

// The epoll engine's timeout, to the nanosecond; negative waits without limit.
long long event_loop::wait_nanoseconds() {
    if (!pending_.empty() || posted_waiting()) return 0;
    const nanoseconds left = timers_.time_to_next();
    return left < nanoseconds(0) ? -1 : static_cast<long long>(left.count());
}

std::size_t event_loop::run_timers() {
    // Also with no timer: a host driving the passes itself calls this after
    // each, and the next pass must read the clock anew.
    stale_ = true;
    run_pending();
    // Asked every pass: the test inline, the rest a call.
    if (event_signals.load(std::memory_order_relaxed) != signal_events_seen_) run_signals();
    run_posted();
    std::size_t ran = 0;
    if (!timers_.empty()) {
        callback_scope scope(*this, nullptr);  // what the timers write goes out after the last
        ran = timers_.run_due();
        scope.done();
    }
    run_deferred();
    stale_ = true;
    return ran;
}

// ---- the layer's channels ----

void event_loop::defer(loop_client& c) {
    if (c.deferred_) return;
    c.deferred_ = true;
    deferred_.push_back(&c);
}

void event_loop::drain_deferred() {
    // Whose turn it is, restored however the turn ends (a callback may throw).
    struct turn {
        loop_client*& first;
        loop_client* const outer;
        ~turn() { first = outer; }
    } t{first_, first_};
    // By index: what runs may queue more, which runs in this same call.
    for (std::size_t i = 0; i < deferred_.size(); ++i) {
        loop_client* c = deferred_[i];
        if (c == nullptr) continue;  // forgotten while queued
        c->deferred_ = false;
        first_ = c;
        c->steps_->run_deferred(*c);
    }
    deferred_.clear();
}

void event_loop::set_pending(loop_client& c, bool pending) {
    if (c.pending_ == pending) return;
    c.pending_ = pending;
    if (pending) {
        pending_.push_back(&c);
    } else {
        pending_.erase(std::find(pending_.begin(), pending_.end(), &c));
    }
}

void event_loop::run_pending() {
    if (pending_.empty()) return;
    // Each gets one turn per pass, so one busy transport cannot starve the others.
    turn_.swap(pending_);
    for (loop_client* c : turn_) c->pending_ = false;
    for (loop_client* c : turn_) {
        if (c != nullptr) c->steps_->run_pending(*c);  // each opens its own callback scope
    }
    turn_.clear();
}

void event_loop::ending(loop_client& c, const dispatcher& d) {
    if (c.ending_) return;
    c.ending_ = true;
    closing_.emplace_back(&c, &d);
}

void event_loop::renewed(const dispatcher& d) {
    if (epoll_ != nullptr) epoll_->renewed(d);
}

void event_loop::forget_renewed(const dispatcher& d) {
    if (epoll_ != nullptr) epoll_->forget_renewed(d);
}

void event_loop::unwatch(const dispatcher& d) { epoll_->unwatch(d); }

void event_loop::forget(loop_client& c) {
    if (c.deferred_) {
        std::replace(deferred_.begin(), deferred_.end(), &c, static_cast<loop_client*>(nullptr));
        c.deferred_ = false;
    }
    if (c.pending_) set_pending(c, false);
    if (c.touched_) {
        std::replace(touched_.begin(), touched_.end(), &c, static_cast<loop_client*>(nullptr));
        c.touched_ = false;
    }
    if (c.polled_ && epoll_ != nullptr) epoll_->forget(c);
    std::replace(turn_.begin(), turn_.end(), &c, static_cast<loop_client*>(nullptr));
    if (c.ending_) {
        closing_.erase(
            std::remove_if(closing_.begin(), closing_.end(), [&c](const auto& e) { return e.first == &c; }),
            closing_.end());
        c.ending_ = false;
    }
    if (c.owned_) {  // destroyed by its owner while the loop still held it: let go
        clients_[c.owned_slot_].channel.release();
        free_client(c);
    }
}

void event_loop::adopt_client(std::unique_ptr<dispatcher> d, loop_client& c) {
    c.owned_ = true;
    c.owned_slot_ = clients_.size();
    clients_.push_back({std::move(d), &c});
}

void event_loop::free_client(loop_client& c) {
    const std::size_t slot = c.owned_slot_;
    c.owned_ = false;
    std::unique_ptr<dispatcher> gone = std::move(clients_[slot].channel);
    if (slot + 1 != clients_.size()) {
        clients_[slot] = std::move(clients_.back());
        clients_[slot].client->owned_slot_ = slot;
    }
    clients_.pop_back();
    gone.reset();
}

void event_loop::free_swept() {
    if (!closing_.empty()) {
        // Ended clients whose entry is gone and who have nothing left to run.
        std::vector<loop_client*> done;
        closing_.erase(
            std::remove_if(closing_.begin(), closing_.end(),
                           [&done](const std::pair<loop_client*, const dispatcher*>& e) {
                               if (registered(*e.second) || e.first->deferred_ || e.first->pending_)
                                   return false;
                               e.first->ending_ = false;
                               done.push_back(e.first);
                               return true;
                           }),
            closing_.end());
        for (loop_client* c : done) {
            if (c->owned_) free_client(*c);
        }
    }
    if (!plain_.empty()) {  // few, if any: the loop learns of their close only by looking
        plain_.erase(
            std::remove_if(plain_.begin(), plain_.end(),
                           [](const std::unique_ptr<dispatcher>& d) { return d->closed && !registered(*d); }),
            plain_.end());
    }
}

void event_loop::close_all() {
    // By index: a close may end others, but frees nothing.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        loop_client& c = *clients_[i].client;
        c.steps_->close_for_loop(c);
    }
    for (auto& d : plain_) {
        if (!d->closed) d->close();
    }
}

}  // namespace sockdispatch
