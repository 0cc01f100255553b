#include "sockdispatch/host/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sockdispatch/host/connection.h"

namespace sockdispatch {

namespace {

// A channel that closed without telling the loop is looked for this often.
constexpr unsigned full_scan_every = 128;

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t wakeup_write_end = -1;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    stop_signal = 1;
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

event_loop::event_loop(clock_source& clock) : timers_(clock) { ignore_sigpipe(); }

event_loop::~event_loop() {
    close_wakeup();
    close_all();
    dispatcher::delete_closed_channels();
    closed_unfreed_ = 1;
    free_swept();
}

bool event_loop::stop_signal_received() { return stop_signal != 0; }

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

int event_loop::run() {
    if (!open_wakeup()) return -1;
    stop_ = false;
    while (!stop_ && !(stop_signal != 0 && wakeup_write_end >= 0)) {
        if (!run_once()) break;
    }
    close_wakeup();
    return 0;
}

bool event_loop::run_once() {
    if (wakeup_ == nullptr && !open_wakeup()) return false;
    if (only_own_channel_left() && timers_.empty()) return false;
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
    return !(only_own_channel_left() && timers_.empty());
}

timeval* event_loop::timeout_for_next_timer(timeval& storage) {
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
    if (timers_.empty()) return 0;
    const std::size_t ran = timers_.run_due();
    stale_ = true;
    return ran;
}

void event_loop::free_swept() {
    if (closed_unfreed_ == 0 && ++passes_since_scan_ < full_scan_every) return;
    passes_since_scan_ = 0;
    std::size_t left = 0;
    owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                                [&left](const std::unique_ptr<dispatcher>& d) {
                                    if (!d->closed) return false;
                                    if (!registered(*d)) return true;
                                    ++left;
                                    return false;
                                }),
                 owned_.end());
    closed_unfreed_ = left;
}

void event_loop::close_all() {
    for (auto& d : owned_) {
        if (d->closed) continue;
        if (auto* c = dynamic_cast<connection*>(d.get())) {
            c->close_now();  // reports the close to its host
        } else {
            d->close();
        }
        ++closed_unfreed_;
    }
}

}  // namespace sockdispatch
