#include "sockdispatch/host/connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "sockdispatch/host/address.h"
#include "sockdispatch/host/listener.h"

namespace sockdispatch {

namespace {

// Reads of input that nobody will look at, per readiness, while lingering.
constexpr int discard_reads = 16;
// Reads of a transport's buffered input in a row, before other channels get a turn.
constexpr int transport_reads = 16;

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
        case close_reason::truncated:
            return "truncated";
        case close_reason::tls_failed:
            return "tls failed";
        case close_reason::handshake_timeout:
            return "handshake timeout";
    }
    return "?";
}

connection::connection(event_loop& loop, const connection_options& options)
    : in_(options.input_capacity),
      out_(options.output_capacity),
      loop_(loop),
      options_(options),
      timer_(loop.timers(), [this] { check_timeouts(); }) {}

connection::~connection() {
    // Closed past end() (the module's own close), the loop frees it at a
    // later scan: the listener must not keep pointing to it.
    if (listener_ != nullptr) listener_->forget(*this);
}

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
    if (transport_ != nullptr) {
        begin_handshake(true);
    } else {
        on_open();
    }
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

bool connection::set_transport(std::unique_ptr<transport> layer) {
    if (descriptor_open_ || ended_) return false;
    transport_ = std::move(layer);
    return true;
}

std::string_view connection::transport_error() const {
    if (transport_ == nullptr) return {};
    return transport_->error_text();
}

void connection::start(time_point now) {
    opened_ = now;
    last_read_ = now;
    last_send_ = now;
    arm(next_timeout());
}

// ---- output ----

bool connection::write(const char* data, std::size_t n) {
    if (ended_ || closing_ || lingering_ || n > out_.room()) return false;
    if (n != 0) std::memcpy(out_.space(), data, n);
    commit_output(n);
    return true;
}

void connection::commit_output(std::size_t n) {
    if (ended_ || closing_ || lingering_) return;
    const bool was_empty = out_.empty();
    out_.commit(n);
    if (was_empty && n != 0) {
        last_send_ = loop_.now();  // the stall clock starts now
        blocked_since_ = last_send_;
    }
    if ((was_empty && n != 0) || out_.size() > options_.low_watermark) drain_told_ = false;
    if (depth_ == 0 && !connecting_ && !handshaking_) {
        callback_scope scope(*this);
        settle();
    }
}

bool connection::write_input(std::size_t n) {
    if (n > in_.size()) n = in_.size();
    if (n == 0 || n != in_.size() || !out_.empty() || in_.capacity() != out_.capacity() || ended_ ||
        closing_ || lingering_) {
        if (!write(in_.data(), n)) return false;
        in_.consume(n);
        return true;
    }
    std::swap(in_, out_);
    last_send_ = loop_.now();
    blocked_since_ = last_send_;
    drain_told_ = false;
    if (depth_ == 0 && !connecting_ && !handshaking_) {
        callback_scope scope(*this);
        settle();
    }
    return true;
}

// Sends what is queued; when that brings the output down to the low
// watermark the protocol may queue more (on_drained), which goes out too.
void connection::settle() {
    while (!ended_ && !connecting_ && !handshaking_) {
        const std::size_t low = options_.low_watermark;
        // Output above the mark, or cut short before: falling to the mark
        // now is news. A small answer sent at once is not.
        const bool was_waiting = !drain_told_ && (waiting_for_room_ || out_.size() > low);
        waiting_for_room_ = false;
        if (!flush()) break;
        if (was_waiting && out_.size() <= low && !closing_ && !lingering_) {
            drain_told_ = true;  // once, until the queue fills above the mark or anew
            throttled_ = false;
            const std::size_t before = out_.size();
            on_drained();
            if (!ended_ && out_.size() != before) continue;
        }
        if (!ended_) after_output_change();
        break;
    }
    if (transport_ != nullptr) wake_for_buffered_input();
    if (ended_ && !reported_) report_end();
}

bool connection::flush() {
    if (transport_ != nullptr) return flush_through_transport();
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
            waiting_for_room_ = true;
            break;
        }
    }
    return true;
}

void connection::after_output_change() {
    if (out_.empty()) {
        throttled_ = false;
        if (peer_done_) {
            if (transport_ != nullptr) answer_close_notify();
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
    if (connecting_ || handshaking_) {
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
    if (transport_ == nullptr || send_close_notify()) shut_write_side();
}

void connection::shut_write_side() {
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
    if (transport_ != nullptr) return transport_wants_read();
    return taking_input();
}

bool connection::writable() {
    if (closed || ended_) return false;
    if (connecting_) return true;
    if (transport_ != nullptr) return transport_wants_write();
    return !out_.empty();
}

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
        if (transport_ != nullptr) {
            begin_handshake(false);
        } else {
            on_connected();
        }
    }
    if (scope.outermost()) settle();
}

void connection::handle_read() {
    if (closed || ended_) return;  // events of this pass still come after a close
    callback_scope scope(*this);
    if (lingering_) {
        discard_input();
    } else if (transport_ != nullptr) {
        transport_readable();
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
    if (transport_ != nullptr) transport_writable();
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

void connection::set_handshake_timeout(nanoseconds t) {
    options_.handshake_timeout = t;
    if (handshaking_ && !ended_) {
        handshake_until_ = loop_.now() + t;
        arm(handshake_until_);
    }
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
    if (handshaking_) return handshake_until_;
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
    if (transport_ != nullptr) take_buffered_input();
    if (ended_) return;
    callback_scope scope(*this);
    const time_point now = loop_.now();
    if (connecting_) {
        if (now >= connect_started_ + options_.connect_timeout)
            end(close_reason::connect_timeout, ETIMEDOUT, true);
    } else if (handshaking_) {
        if (now >= handshake_until_) end(close_reason::handshake_timeout, ETIMEDOUT, true);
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

// ---- through a transport ----
// The transport moves the bytes; these steps map its outcomes onto the
// connection. Each waits on the readiness its transport asked for: a read
// may wait for room to send (a key update to answer) and a write for input.

void connection::begin_handshake(bool server) {
    server_side_ = server;
    if (!transport_->start(fileno, server)) {
        end(close_reason::tls_failed, 0, true);
        return;
    }
    handshaking_ = true;
    handshake_until_ = loop_.now() + options_.handshake_timeout;
    arm(handshake_until_);
    continue_handshake();
}

void connection::continue_handshake() {
    const transport_result r = transport_->handshake();
    if (r.status == transport_status::want_read || r.status == transport_status::want_write) {
        handshake_wants_write_ = r.status == transport_status::want_write;
        return;
    }
    if (r.status != transport_status::done) {
        end_by(r);
        return;
    }
    handshaking_ = false;
    start(loop_.now());  // the protocol's timeouts start now
    if (server_side_) {
        on_open();
    } else {
        on_connected();
    }
}

bool connection::transport_wants_read() const {
    if (handshaking_) return !handshake_wants_write_;
    if (write_wants_read_) return true;
    return !read_wants_write_ && taking_input();
}

bool connection::transport_wants_write() const {
    if (handshaking_) return handshake_wants_write_;
    if (sending_close_notify_ || read_wants_write_) return true;
    return !write_wants_read_ && !out_.empty();
}

void connection::transport_readable() {
    if (handshaking_) {
        if (!handshake_wants_write_) continue_handshake();
        return;
    }
    // A write that waited for this read is retried when the hook settles.
    write_wants_read_ = false;
    if (!read_wants_write_ && taking_input()) read_through_transport();
}

void connection::transport_writable() {
    if (handshaking_) {
        if (handshake_wants_write_) continue_handshake();
        return;
    }
    if (sending_close_notify_) {
        if (send_close_notify()) shut_write_side();
        return;
    }
    if (lingering_) return;
    if (read_wants_write_) {
        read_wants_write_ = false;
        if (taking_input()) read_through_transport();
        if (ended_) return;
    }
    // The output goes when the hook settles.
}

void connection::read_through_transport() {
    for (int i = 0; i < transport_reads && !ended_ && taking_input(); ++i) {
        const transport_result r = transport_->read(in_.space(), in_.room());
        if (r.bytes > 0) {
            in_.commit(r.bytes);
            last_read_ = loop_.now();
            on_data();
            // What is still on the socket, select reports.
            if (!transport_->buffered_input()) return;
            continue;
        }
        if (r.status == transport_status::want_write) read_wants_write_ = true;
        if (r.status != transport_status::want_read && r.status != transport_status::want_write) end_by(r);
        return;
    }
}

bool connection::flush_through_transport() {
    while (!out_.empty() && !write_wants_read_ && !read_wants_write_) {
        const transport_result r = transport_->write(out_.data(), out_.size());
        if (r.bytes > 0) {
            out_.consume(r.bytes);
            last_send_ = loop_.now();
            continue;
        }
        if (r.status == transport_status::want_write || r.status == transport_status::want_read)
            waiting_for_room_ = true;
        if (r.status == transport_status::want_write) break;  // writable() asks while output waits
        if (r.status == transport_status::want_read) {
            write_wants_read_ = true;
            break;
        }
        end_by(r);
        return false;
    }
    return true;
}

// True once the goodbye went out; until then the linger time bounds the wait.
bool connection::send_close_notify() {
    const transport_result r = transport_->shutdown();
    if (r.status == transport_status::done) {
        sending_close_notify_ = false;
        return true;
    }
    if (r.status == transport_status::want_read || r.status == transport_status::want_write) {
        if (!sending_close_notify_) {
            sending_close_notify_ = true;
            linger_until_ = loop_.now() + options_.linger;
            arm(linger_until_);
        }
        return false;
    }
    end(close_reason::local, 0, true);  // the peer is gone already
    return false;
}

// The peer said goodbye and our output went out: one attempt at ours.
void connection::answer_close_notify() { transport_->shutdown(); }

void connection::end_by(const transport_result& r) {
    switch (r.status) {
        case transport_status::closed:
            if (handshaking_) break;
            if (out_.empty()) {
                answer_close_notify();
                end(close_reason::end_of_stream, 0, true);
            } else {
                peer_done_ = true;  // what is queued still goes out
            }
            return;
        case transport_status::truncated:
            if (handshaking_) break;
            end(close_reason::truncated, 0, true);
            return;
        case transport_status::failed:
            end(peer_reset(r.error) ? close_reason::reset : close_reason::failed, r.error, true);
            return;
        default:
            break;
    }
    end(close_reason::tls_failed, r.error, true);
}

void connection::input_freed() {
    if (depth_ == 0) wake_for_buffered_input();  // otherwise settle looks
}

// A timer due now makes the loop's next pass return at once.
void connection::wake_for_buffered_input() {
    if (!ended_ && !handshaking_ && !lingering_ && !read_wants_write_ && taking_input() &&
        transport_->buffered_input())
        arm(loop_.now());
}

void connection::take_buffered_input() {
    if (ended_ || handshaking_ || lingering_ || read_wants_write_ || !taking_input() ||
        !transport_->buffered_input())
        return;
    callback_scope scope(*this);
    read_through_transport();
    if (scope.outermost()) settle();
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
