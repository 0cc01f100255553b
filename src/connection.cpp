#include "sockdispatch/connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "sockdispatch/address.h"
#include "sockdispatch/listener.h"

namespace sockdispatch {

namespace {

// Reads of input that nobody will look at, per readiness, while lingering.
constexpr int discard_reads = 16;

bool peer_reset(int err) { return err == ECONNRESET || err == EPIPE; }

time_point earliest(time_point a, time_point b) { return a < b ? a : b; }

}  // namespace

// Counts the callbacks and hooks on the stack. The outermost one settles:
// it sends what the inner ones queued and reports the end, so that
// on_closed never runs inside another callback.
class connection::callback_scope {
public:
    explicit callback_scope(connection& c) : c_(c) { ++c_.depth_; }
    ~callback_scope() { --c_.depth_; }
    callback_scope(const callback_scope&) = delete;
    callback_scope& operator=(const callback_scope&) = delete;
    bool outermost() const { return c_.depth_ == 1; }

private:
    connection& c_;
};

const char* to_string(close_reason reason) {
    switch (reason) {
        case close_reason::end_of_stream:
            return "end of stream";
        case close_reason::reset:
            return "reset";
        case close_reason::failed:
            return "failed";
        case close_reason::idle_timeout:
            return "idle timeout";
        case close_reason::read_timeout:
            return "read timeout";
        case close_reason::write_timeout:
            return "write timeout";
        case close_reason::deadline:
            return "deadline";
        case close_reason::connect_timeout:
            return "connect timeout";
        case close_reason::refused:
            return "refused";
        case close_reason::connect_failed:
            return "connect failed";
        case close_reason::local:
            return "local close";
        case close_reason::evicted:
            return "evicted";
    }
    return "?";
}

connection::connection(event_loop& loop, const connection_options& options)
    : loop_(loop),
      options_(options),
      in_(options.input_capacity),
      out_(options.output_capacity),
      timer_(loop.timers(), [this] { check_timeouts(); }) {}

connection::~connection() = default;

// ---- opening ----

bool connection::adopt(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EMFILE;
        return false;
    }
    fileno = fd;
    if (set_blocking(false) != 0) {
        fileno = -1;
        return false;
    }
    set_fileno(fd, true);
    descriptor_open_ = true;
    apply_buffer_sizes();
    callback_scope scope(*this);
    start(loop_.now());
    on_open();
    if (scope.outermost()) settle();
    return true;
}

bool connection::connect_to(const char* host, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!make_address(host, port, address, length)) {
        errno = EINVAL;
        return false;
    }
    if (!create_socket(address.ss_family, SOCK_STREAM, 0)) return false;
    descriptor_open_ = true;
    apply_buffer_sizes();
    connecting_ = true;
    connect_started_ = loop_.now();
    arm(connect_started_ + options_.connect_timeout);
    callback_scope scope(*this);
    // Completing at once runs handle_connect inside.
    if (connect(reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int err = errno;
        end(err == ECONNREFUSED ? close_reason::refused : close_reason::connect_failed, err, true);
    }
    if (scope.outermost()) settle();
    return true;
}

// Best effort: a size the system will not take leaves its own.
void connection::apply_buffer_sizes() {
    if (options_.send_buffer > 0)
        ::setsockopt(fileno, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer, sizeof options_.send_buffer);
    if (options_.receive_buffer > 0)
        ::setsockopt(fileno, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
}

void connection::start(time_point now) {
    opened_ = now;
    last_read_ = now;
    last_send_ = now;
    arm(next_timeout());
}

// ---- output ----

bool connection::write(const char* data, std::size_t n) {
    if (ended_ || closing_ || lingering_) return false;
    const bool was_empty = out_.empty();
    if (!out_.append(data, n)) return false;
    if (was_empty && n != 0) {
        last_send_ = loop_.now();  // the stall clock starts now
        blocked_since_ = last_send_;
    }
    if (depth_ == 0 && !connecting_) {
        callback_scope scope(*this);
        settle();
    }
    return true;
}

// Sends what is queued; when that brings the output down to the low
// watermark the protocol may queue more (on_drained), which goes out too.
void connection::settle() {
    while (!ended_ && !connecting_) {
        const std::size_t low = options_.low_watermark;
        const bool above_low = out_.size() > low || (low == 0 && !out_.empty());
        if (!flush()) break;
        if (above_low && out_.size() <= low && !closing_ && !lingering_) {
            throttled_ = false;
            const std::size_t before = out_.size();
            on_drained();
            if (!ended_ && out_.size() != before) continue;
        }
        if (!ended_) after_output_change();
        break;
    }
    if (ended_ && !reported_) report_end();
}

bool connection::flush() {
    while (!out_.empty()) {
        const std::size_t size = out_.size() < INT_MAX ? out_.size() : INT_MAX;
        const int n = send(out_.data(), static_cast<unsigned int>(size), MSG_NOSIGNAL);
        if (n < 0 || ended_) return false;  // the hooks have run: the connection has ended
        if (n > 0) {
            out_.consume(static_cast<std::size_t>(n));
            last_send_ = loop_.now();
            kernel_may_queue_ = true;
        }
        if (write_blocked) {
            ++partial_writes_;
            break;
        }
    }
    return true;
}

void connection::after_output_change() {
    if (out_.empty()) {
        throttled_ = false;
        if (peer_done_) {
            end(close_reason::end_of_stream, 0, true);
        } else if (closing_) {
            begin_linger();
        }
        return;
    }
    if (out_.size() > options_.high_watermark) {
        throttled_ = true;
    } else if (out_.size() <= options_.low_watermark) {
        throttled_ = false;
    }
    if (options_.write_timeout.count() > 0) arm(last_send_ + options_.write_timeout);
}

// ---- closing ----

void connection::close_after_send() {
    if (ended_ || closing_ || lingering_) return;
    if (connecting_) {
        end(close_reason::local, 0, true);
    } else {
        closing_ = true;
    }
    if (depth_ == 0) {
        callback_scope scope(*this);
        settle();
    }
}

void connection::begin_linger() {
    closing_ = false;
    lingering_ = true;
    in_.clear();
    if (::shutdown(fileno, SHUT_WR) != 0) {  // the peer is gone already
        end(close_reason::local, 0, true);
        return;
    }
    linger_until_ = loop_.now() + options_.linger;
    arm(linger_until_);
    discard_input();
}

void connection::discard_input() {
    char sink[4096];
    for (int i = 0; i < discard_reads && !ended_ && !closed; ++i) {
        // At the end of stream handle_close closes; on a failure the module does.
        if (recv(sink, sizeof sink, 0) <= 0) break;
    }
}

void connection::end(close_reason reason, int error, bool close_descriptor) {
    if (ended_) return;
    ended_ = true;
    reason_ = reason;
    error_ = error;
    connecting_ = false;
    timer_.cancel();
    if (close_descriptor && descriptor_open_) {
        descriptor_open_ = false;
        close();
    }
    if (listener_ != nullptr) listener_->forget(*this);
    loop_.closed_one();
    if (depth_ == 0) report_end();
}

void connection::report_end() {
    reported_ = true;
    on_closed(reason_, error_);
}

// ---- the module's hooks ----

bool connection::readable() {
    if (closed || ended_ || connecting_) return false;
    if (lingering_) return true;
    return !peer_done_ && !closing_ && !paused_ && !throttled_ && in_.room() > 0;
}

bool connection::writable() { return !closed && !ended_ && (connecting_ || !out_.empty()); }

void connection::handle_connect() {
    if (!connecting_ || ended_) return;
    callback_scope scope(*this);
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fileno, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) {
        end(err == ECONNREFUSED ? close_reason::refused : close_reason::connect_failed, err, true);
    } else {
        connecting_ = false;
        start(loop_.now());
        on_connected();
    }
    if (scope.outermost()) settle();
}

void connection::handle_read() {
    if (closed || ended_) return;  // events of this pass still come after a close
    callback_scope scope(*this);
    if (lingering_) {
        discard_input();
    } else if (in_.room() > 0) {  // a read of 0 bytes would look like an end of stream
        const int n = recv(in_.space(), static_cast<unsigned int>(in_.room()), 0);
        if (n > 0) {
            in_.commit(static_cast<std::size_t>(n));
            last_read_ = loop_.now();
            heard_from_ = true;
            on_data();
        }
        // 0: nothing yet, or the end of stream (handle_close ran); -1: failed (the hooks ran)
    }
    if (scope.outermost()) settle();
}

void connection::handle_write() {
    if (closed || ended_ || connecting_) return;
    callback_scope scope(*this);
    if (scope.outermost()) settle();
}

void connection::handle_error(int) {
    // errno is the failed call's; handle_close follows, then the module closes.
    pending_error_ = errno;
    failing_ = true;
}

void connection::handle_close() {
    if (failing_) {
        failing_ = false;
        const int err = pending_error_;
        descriptor_open_ = false;  // the module closes it as soon as this returns
        close_reason reason = peer_reset(err) ? close_reason::reset : close_reason::failed;
        if (connecting_) reason = err == ECONNREFUSED ? close_reason::refused : close_reason::connect_failed;
        end(reason, err, false);
        return;
    }
    // The peer's end of stream: `closed` is set and the descriptor still open.
    if (lingering_ || out_.empty()) {
        end(lingering_ ? close_reason::local : close_reason::end_of_stream, 0, true);
        return;
    }
    // Only the peer's side has ended: what is queued still goes out, and
    // the entry must not be swept before it has.
    closed = false;
    peer_done_ = true;
}

// ---- timeouts ----

void connection::set_idle_timeout(nanoseconds t) {
    options_.idle_timeout = t;
    if (descriptor_open_ && !ended_) arm(next_timeout());
}

void connection::set_read_timeout(nanoseconds t) {
    options_.read_timeout = t;
    if (descriptor_open_ && !ended_) arm(next_timeout());
}

void connection::set_write_timeout(nanoseconds t) {
    options_.write_timeout = t;
    if (descriptor_open_ && !ended_) arm(next_timeout());
}

void connection::set_deadline(time_point when) {
    deadline_ = when;
    if (descriptor_open_ && !ended_) arm(when);
}

void connection::arm(time_point due) {
    if (due == time_point::max()) return;
    if (!timer_.pending() || due < timer_.due()) timer_.start_at(due);
}

time_point connection::next_timeout() const {
    if (connecting_) return connect_started_ + options_.connect_timeout;
    if (lingering_) return linger_until_;
    time_point due = deadline_;
    if (options_.write_timeout.count() > 0 && !out_.empty())
        due = earliest(due, last_send_ + options_.write_timeout);
    if (options_.read_timeout.count() > 0 && out_.empty() && !closing_ && !peer_done_)
        due = earliest(due, last_activity() + options_.read_timeout);
    if (options_.idle_timeout.count() > 0) due = earliest(due, last_activity() + options_.idle_timeout);
    return due;
}

void connection::check_timeouts() {
    if (ended_) return;
    callback_scope scope(*this);
    const time_point now = loop_.now();
    if (connecting_) {
        if (now >= connect_started_ + options_.connect_timeout)
            end(close_reason::connect_timeout, ETIMEDOUT, true);
    } else if (lingering_) {
        if (now >= linger_until_) end(close_reason::local, 0, true);
    } else if (options_.write_timeout.count() > 0 && !out_.empty() &&
               now >= last_send_ + options_.write_timeout) {
        expire(close_reason::write_timeout, now);
    } else if (options_.read_timeout.count() > 0 && out_.empty() && !closing_ && !peer_done_ &&
               now >= last_activity() + options_.read_timeout) {
        expire(close_reason::read_timeout, now);
    } else if (options_.idle_timeout.count() > 0 && now >= last_activity() + options_.idle_timeout) {
        expire(close_reason::idle_timeout, now);
    } else if (deadline_ <= now) {
        deadline_ = time_point::max();
        expire(close_reason::deadline, now);
    }
    if (!ended_) arm(next_timeout());
    if (scope.outermost()) settle();
}

void connection::expire(close_reason kind, time_point now) {
    if (!on_timeout(kind)) {
        end(kind, 0, true);
        return;
    }
    // The protocol dealt with it; unless it is closing, the clocks start over.
    if (!ended_ && !closing_ && !lingering_ && kind != close_reason::deadline) {
        last_read_ = now;
        last_send_ = now;
    }
}

// ---- eviction ----

bool connection::output_stalled(time_point now) {
    if (!out_.empty()) return now - blocked_since_ >= options_.stall_after;
    if (now - last_send_ < options_.stall_after || !kernel_may_queue_) return false;
    // Asked again only after another send: eviction asks every connection
    // at every newcomer, and most have sent nothing since it was empty.
    int unsent = 0;
    if (::ioctl(fileno, SIOCOUTQ, &unsent) != 0) return false;
    if (unsent == 0) kernel_may_queue_ = false;
    return unsent > 0;
}

bool connection::just_opened() {
    return !heard_from_ && !ended_ && loop_.now() - opened_ < options_.stall_after;
}

activity connection::eviction_class() {
    if (ended_) return activity::idle;
    const time_point now = loop_.now();
    // Marked idle but heard from a moment ago: accepted and not read yet (its
    // first request may be waiting in the kernel), or a client in use between
    // two requests. Evicting it ahead of an older slow one would hit a live
    // client, so until it has been quiet a while it ranks with the partial.
    if (activity_ == activity::idle)
        return now - last_activity() < options_.stall_after ? activity::partial : activity::idle;
    return output_stalled(now) ? activity::idle : activity_;
}

}  // namespace sockdispatch
