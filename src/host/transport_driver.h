// A connection's side of its transport (TLS, say): which readiness each step
// waits on, the handshake, reading records until the layer holds no more,
// writing until it wants the socket, and the goodbye. The connection keeps
// the lifecycle and the queues; the driver moves bytes through the layer and
// hands each outcome back to the connection's shared steps (received, sent,
// end_by), so both paths keep the same books.
#ifndef SOCKDISPATCH_TRANSPORT_DRIVER_H
#define SOCKDISPATCH_TRANSPORT_DRIVER_H

#include <memory>
#include <string>

#include "sockdispatch/host/connection.h"
#include "sockdispatch/host/transport.h"

namespace sockdispatch {

class transport_driver {
public:
    explicit transport_driver(std::unique_ptr<transport> layer) : layer_(std::move(layer)) {}

    transport* layer() const { return layer_.get(); }
    const std::string& error_text() const { return layer_->error_text(); }

    // Binds the layer to the descriptor and starts the handshake.
    void begin(connection& c, bool server);
    bool wants_read(const connection& c) const;
    bool wants_write(const connection& c) const;
    void readable(connection& c);
    void writable(connection& c);
    // Sends what the connection has queued; false once it has ended.
    bool flush(connection& c);
    // Input the layer took off the socket and has not handed over yet.
    bool holds_input() const { return !read_wants_write_ && layer_->buffered_input(); }
    void take_held_input(connection& c);
    // The layer holds output the socket had no room for: the queue is not
    // done though it is empty.
    bool output_waits() const { return push_waits_ && layer_->held_output() > 0; }
    // Our goodbye before the write side is shut; true once it went out.
    bool send_goodbye(connection& c);
    // The goodbye waits for input: a lingering connection's reads go to it.
    bool goodbye_waits_for_input() const { return sending_goodbye_ && goodbye_wants_read_; }
    // The peer said goodbye and our output went out: one attempt at ours.
    void answer_goodbye() { layer_->shutdown(); }

private:
    void continue_handshake(connection& c);
    void read(connection& c);
    bool push(connection& c);

    std::unique_ptr<transport> layer_;
    bool server_ = false;
    bool handshake_wants_write_ = false;
    bool read_wants_write_ = false;  // the layer's read waits for room to send (a key update)
    bool write_wants_read_ = false;  // the layer's write waits for input
    bool sending_goodbye_ = false;
    bool goodbye_wants_read_ = false;  // the goodbye waits for input, not for room
    bool push_waits_ = false;          // the layer holds output the socket had no room for
};

}  // namespace sockdispatch

#endif
