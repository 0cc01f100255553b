#include "transport_driver.h"

namespace sockdispatch {

namespace {

// Reads of held input in a row, before other channels get a turn.
constexpr int reads_in_a_row = 16;
// Output a layer gathers before it goes to the socket within one flush.
constexpr std::size_t push_at = 64 * 1024;

bool waits(const transport_result& r) {
    return r.status == transport_status::want_read || r.status == transport_status::want_write;
}

}  // namespace

void transport_driver::begin(connection& c, bool server) {
    server_ = server;
    if (!layer_->start(c.fileno, server)) {
        c.end(close_reason::tls_failed, 0, true);
        return;
    }
    c.enter(phase::handshaking);
    continue_handshake(c);
}

void transport_driver::continue_handshake(connection& c) {
    const transport_result r = layer_->handshake();
    if (waits(r)) {
        handshake_wants_write_ = r.status == transport_status::want_write;
        return;
    }
    if (r.status != transport_status::done) {
        c.end_by(r);
        return;
    }
    c.enter(phase::open);  // the protocol's timeouts start now
    c.opened(server_);
}

bool transport_driver::wants_read(const connection& c) const {
    if (c.phase_ == phase::handshaking) return !handshake_wants_write_;
    if (write_wants_read_ || goodbye_waits_for_input()) return true;
    return !read_wants_write_ && c.taking_input();
}

bool transport_driver::wants_write(const connection& c) const {
    if (c.phase_ == phase::handshaking) return handshake_wants_write_;
    if ((sending_goodbye_ && !goodbye_wants_read_) || read_wants_write_) return true;
    if (output_waits()) return true;
    return !write_wants_read_ && !c.out_.empty();
}

void transport_driver::readable(connection& c) {
    if (c.phase_ == phase::handshaking) {
        if (handshake_wants_write_) return;
        continue_handshake(c);
        // A request that came with the handshake's end is answered now, so
        // that the answer leaves with the handshake's last flight.
        if (c.phase_ == phase::open && holds_input()) read(c);
        return;
    }
    if (goodbye_waits_for_input()) {
        if (send_goodbye(c)) c.shut_write_side();
        if (c.phase_ != phase::open) return;  // lingering: the rest is dropped
    }
    // A write that waited for this read is retried when the hook settles.
    write_wants_read_ = false;
    if (!read_wants_write_ && c.taking_input()) read(c);
}

void transport_driver::writable(connection& c) {
    if (c.phase_ == phase::handshaking) {
        if (handshake_wants_write_) continue_handshake(c);
        return;
    }
    if (sending_goodbye_ && !goodbye_wants_read_) {
        if (send_goodbye(c)) c.shut_write_side();
        return;
    }
    if (c.phase_ == phase::lingering) return;
    if (read_wants_write_) {
        read_wants_write_ = false;
        if (c.taking_input()) read(c);
    }
    // The output goes when the hook settles.
}

void transport_driver::read(connection& c) {
    for (int i = 0; i < reads_in_a_row && c.taking_input(); ++i) {
        const transport_result r = layer_->read(c.in_.space(), c.in_.room());
        if (r.bytes > 0) {
            c.received(r.bytes);
            // What is still on the socket, select reports.
            if (!layer_->buffered_input()) return;
            continue;
        }
        c.in_.commit(0);  // nothing came: an empty queue gives its block back
        if (r.status == transport_status::want_write) read_wants_write_ = true;
        if (!waits(r)) c.end_by(r);
        return;
    }
}

void transport_driver::take_held_input(connection& c) {
    if (holds_input() && c.taking_input()) read(c);
}

bool transport_driver::flush(connection& c) {
    // Output that waited for room goes first: no more is gathered behind it.
    if (output_waits() && !push(c)) return c.phase_ != phase::ended;
    while (!c.out_.empty() && !write_wants_read_ && !read_wants_write_) {
        const transport_result r = layer_->write(c.out_.data(), c.out_.size());
        if (r.bytes > 0) {
            c.sent(r.bytes);
            if (layer_->held_output() >= push_at && !push(c)) return c.phase_ != phase::ended;
            continue;
        }
        if (waits(r)) {
            c.output_waits();
            // writable() asks while output waits; a write that wants input waits for readable().
            write_wants_read_ = r.status == transport_status::want_read;
            break;
        }
        c.end_by(r);  // the peer's goodbye leaves it open while its output is queued
        return c.phase_ != phase::ended;
    }
    // A closing connection's goodbye follows at once and takes this along.
    if (c.out_.empty() && c.phase_ == phase::closing && !c.peer_ended_) return true;
    if (layer_->held_output() > 0 && !push(c)) return c.phase_ != phase::ended;
    return true;
}

// False when the layer's output waits for room, or the push failed.
bool transport_driver::push(connection& c) {
    const std::size_t held = layer_->held_output();
    const transport_result r = layer_->push();
    // Records the socket took are progress for the write timeout, as a send is.
    if (layer_->held_output() < held) c.last_send_ = c.loop_.now();
    push_waits_ = r.status == transport_status::want_write;
    if (r.status == transport_status::done) return true;
    if (push_waits_) {
        c.output_waits();
    } else {
        c.end_by(r);
    }
    return false;
}

bool transport_driver::send_goodbye(connection& c) {
    const transport_result r = layer_->shutdown();
    if (r.status == transport_status::done) {
        sending_goodbye_ = false;
        return true;
    }
    if (waits(r)) {
        sending_goodbye_ = true;  // the linger time bounds the wait (shutdown_write's: the write timeout)
        goodbye_wants_read_ = r.status == transport_status::want_read;
        return false;
    }
    // The peer is gone already: a closing connection ends as it meant to.
    if (c.phase_ != phase::lingering && r.status == transport_status::failed) {
        c.end_by(r);
    } else {
        c.end(close_reason::local, 0, true);
    }
    return false;
}

}  // namespace sockdispatch
