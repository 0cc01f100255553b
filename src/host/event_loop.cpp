#include "sockdispatch/host/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sockdispatch {

namespace {

// Counts the stop signals; each loop remembers how many it has answered.
volatile sig_atomic_t stop_signals = 0;
volatile sig_atomic_t wakeup_write_end = -1;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    stop_signals = stop_signals + 1;
    const int fd = wakeup_write_end;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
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

// The read end of the loop's pipe. It asks to read while there is anything
// else to wait for; when it is alone and no timer is pending it declines,
// so that pass returns and `run` ends.
class wakeup_channel : public dispatcher {
public:
    wakeup_channel(int read_end, int write_end, const timer_queue& timers)
        : write_end_(write_end), timers_(timers) {
        set_fileno(read_end, true);
    }
    ~wakeup_channel() override {
        if (!closed && fileno >= 0) close();
        ::close(write_end_);
    }
    int write_end() const { return write_end_; }

    bool readable() override { return !closed && (channels.size() > 1 || !timers_.empty()); }
    void handle_read() override {
        char sink[64];
        while (::read(fileno, sink, sizeof sink) > 0) {
        }
    }

private:
    int write_end_;
    const timer_queue& timers_;
};

}  // namespace

bool registered(const dispatcher& d) {
    const auto it = dispatcher::channels.find(d.fileno);
    return it != dispatcher::channels.end() && it->second == &d;
}

event_loop::event_loop(clock_source& clock) : timers_(clock) {
    ignore_sigpipe();
    signals_seen_ = stop_signals;
}

event_loop::~event_loop() {
    close_wakeup();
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
    deferred_.clear();
    pending_.clear();
    closing_.clear();
    for (owned_client& o : clients_) o.client->owned_ = false;
    clients_.clear();
    plain_.clear();
}

bool event_loop::stop_signal_received() { return stop_signals != 0; }

void event_loop::stop_on_signals() {
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    if (wakeup_ != nullptr) wakeup_write_end = static_cast<wakeup_channel&>(*wakeup_).write_end();
}

bool event_loop::open_wakeup() {
    if (wakeup_ != nullptr) return true;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    if (ends[0] >= FD_SETSIZE) {
        ::close(ends[0]);
        ::close(ends[1]);
        errno = EMFILE;
        return false;
    }
    auto channel = std::make_unique<wakeup_channel>(ends[0], ends[1], timers_);
    wakeup_write_end = ends[1];
    wakeup_ = std::move(channel);
    return true;
}

void event_loop::close_wakeup() {
    if (wakeup_ == nullptr) return;
    wakeup_write_end = -1;
    if (!wakeup_->closed) wakeup_->close();
    // The entry must go before the object does.
    if (registered(*wakeup_)) dispatcher::channels.erase(wakeup_->fileno);
    wakeup_.reset();
}

bool event_loop::only_own_channel_left() const {
    // Asked twice a pass: with two entries or more the pipe's lookup cannot change the answer.
    if (dispatcher::channels.size() > 1) return false;
    const std::size_t own = wakeup_ != nullptr && registered(*wakeup_) ? 1 : 0;
    return dispatcher::channels.size() <= own;
}

// A signal counts only while this loop listens for it, as it did before.
bool event_loop::stop_requested() const {
    return stop_pending_ || (wakeup_write_end >= 0 && stop_signals != signals_seen_);
}

int event_loop::run() {
    if (!open_wakeup()) return -1;
    if (!stop_requested()) {
        stopped_ = false;
        while (!stop_requested() && run_once()) {
        }
    }
    if (stop_signals != signals_seen_) stopped_ = true;
    stop_pending_ = false;  // this run answered it
    signals_seen_ = stop_signals;
    close_wakeup();
    return 0;
}

bool event_loop::run_once() {
    if (wakeup_ == nullptr && !open_wakeup()) return false;
    run_deferred();  // what was written outside any callback goes out before the wait
    if (only_own_channel_left() && timers_.empty() && pending_.empty()) return false;
    timeval storage{};
    timeval* timeout = timeout_for_next_timer(storage);
    stale_ = true;
    if (!dispatcher::channels.empty()) {
        dispatcher::loop1(timeout);
    } else if (timeout != nullptr) {  // timers only, and no pipe: sleep until the first is due
        ::select(0, nullptr, nullptr, nullptr, timeout);
    }
    stale_ = true;
    run_timers();
    free_swept();
    return !(only_own_channel_left() && timers_.empty() && pending_.empty());
}

timeval* event_loop::timeout_for_next_timer(timeval& storage) {
    if (!pending_.empty()) {  // input is waiting already: look at the sockets, do not wait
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

std::size_t event_loop::run_timers() {
    // Also with no timer: a host driving the passes itself calls this after
    // each, and the next pass must read the clock anew.
    stale_ = true;
    run_pending();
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
        c->run_deferred();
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
        if (c != nullptr) c->run_pending();  // each opens its own callback scope
    }
    turn_.clear();
}

void event_loop::ending(loop_client& c, const dispatcher& d) {
    if (c.ending_) return;
    c.ending_ = true;
    closing_.emplace_back(&c, &d);
}

void event_loop::forget(loop_client& c) {
    if (c.deferred_) {
        std::replace(deferred_.begin(), deferred_.end(), &c, static_cast<loop_client*>(nullptr));
        c.deferred_ = false;
    }
    if (c.pending_) set_pending(c, false);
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
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i].client->close_for_loop();
    for (auto& d : plain_) {
        if (!d->closed) d->close();
    }
}

}  // namespace sockdispatch
