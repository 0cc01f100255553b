// A buffered stream connection: a `dispatcher` that a protocol derives from.
// It owns bounded input and output queues, asks for writability only while
// something is queued, stops reading while its output stands above a high
// watermark (so a peer that never reads cannot grow memory) until it falls
// below the low one, and keeps its timeouts on one lazy timer: a read or a
// send stamps the time, and the timer re-checks when it fires.
//
// The protocol sees:
//   on_open       adopted (a server's accepted connection): say hello here
//   on_connected  a client's connect completed
//   on_data       new input is buffered: look at input(), consume() what it used
//   on_drained    output that stood above the low watermark, or that the socket
//                 cut short, has fallen to it: room to write more (once each
//                 time the queue rises above the mark, or begins anew)
//   on_timeout    a timeout passed; return true if the protocol dealt with it
//                 (queued a last answer and called close_after_send, say)
//   on_closed     the end, exactly once, with a reason and the errno if any
// Writes made inside these callbacks are sent together when the callback
// returns; a write outside them is sent at once. on_closed never comes from
// inside another callback: it waits until that one has returned.
//
// With a transport (TLS, say: set_transport before adopt or connect_to) the
// protocol sees the same callbacks and plain bytes. on_open and on_connected
// then come once the handshake has completed, so a connection whose
// handshake fails or times out gets on_closed without either. A graceful
// close (close_after_send) tells the peer with the transport's own goodbye
// first; close_now, eviction and timeouts end without it.
//
// The event loop owns a connection that a listener accepted or that was
// made with `event_loop::make`, and frees it once it has closed and its
// entry is swept; a callback may close this connection or any other.
#ifndef SOCKDISPATCH_CONNECTION_H
#define SOCKDISPATCH_CONNECTION_H

#include <cstddef>
#include <memory>
#include <string_view>

#include "sockdispatch/host/byte_buffer.h"
#include "sockdispatch/dispatcher.h"
#include "sockdispatch/host/event_loop.h"
#include "sockdispatch/host/timer.h"
#include "sockdispatch/host/transport.h"

namespace sockdispatch {

class listener;

// How a connection ended.
enum class close_reason {
    end_of_stream,    // the peer closed its side; what we had queued went out first
    reset,            // the peer reset the connection (ECONNRESET, EPIPE)
    failed,           // another error of a send or receive; the errno says which
    idle_timeout,     // no bytes either way for the idle timeout
    read_timeout,     // nothing queued, and no input for the read timeout
    write_timeout,    // output queued, and the socket took nothing for the write timeout
    deadline,         // the protocol's own deadline passed
    connect_timeout,  // a client's connect did not complete in time
    refused,          // a client's connect was refused (ECONNREFUSED)
    connect_failed,   // a client's connect failed otherwise; the errno says why
    local,            // this side closed: close_now, or close_after_send completed
    evicted,          // closed to make room for a newcomer at the listener's cap
    // Through a transport: the peer's stream ended without its goodbye
    // (close_notify), so what came may have been cut short.
    truncated,
    // The transport's handshake or a record failed; transport_error() says why.
    tls_failed,
    // The transport's handshake did not complete within handshake_timeout.
    handshake_timeout,
};
const char* to_string(close_reason reason);

// For eviction at a listener's cap: what the protocol is doing.
enum class activity {
    idle,     // between messages (a keep-alive connection waiting for the next request)
    partial,  // a message is arriving
    busy,     // working or answering: never evicted, unless its output has stalled
};

struct connection_options {
    std::size_t input_capacity = 16 * 1024;
    std::size_t output_capacity = 64 * 1024;
    // Reading stops while more than the high watermark is queued, until no
    // more than the low one is: a peer that never reads cannot make us read
    // and queue without end. A peer whose reading makes no output (a client
    // taking answers) wants it at the capacity, which switches it off.
    std::size_t high_watermark = 32 * 1024;
    std::size_t low_watermark = 8 * 1024;  // on_drained comes when output falls to it
    nanoseconds idle_timeout{0};           // no bytes either way; 0: never
    nanoseconds read_timeout{0};           // nothing queued and no input; 0: never
    nanoseconds write_timeout{0};          // output queued and no progress; 0: never
    nanoseconds connect_timeout{std::chrono::seconds(10)};
    nanoseconds linger{std::chrono::seconds(2)};  // close_after_send: how long to drain input
    // A transport's handshake, always bounded: a peer that never finishes
    // cannot hold a descriptor.
    nanoseconds handshake_timeout{std::chrono::seconds(10)};
    // Output queued this long (in our queue, or in the kernel's with nothing
    // sent since) counts as stalled: an otherwise busy connection then counts
    // as idle for eviction, a client that takes its answers at a trickle too.
    nanoseconds stall_after{std::chrono::seconds(1)};
    // SO_SNDBUF and SO_RCVBUF for the socket; 0 leaves the system's.
    int send_buffer = 0;
    int receive_buffer = 0;
};

class connection : public dispatcher {
public:
    explicit connection(event_loop& loop, const connection_options& options = {});
    ~connection() override;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Takes a connected descriptor: non-blocking, registered, then on_open.
    // False (nothing registered, the descriptor not closed) if it cannot
    // be watched (outside 0..1023) or made non-blocking.
    bool adopt(int fd);
    // A client: connects to a numeric IPv4 or IPv6 address. False, with
    // errno and nothing reported, if no attempt was started (not an
    // address, no socket); otherwise the outcome comes as on_connected or
    // on_closed (refused, connect_timeout, connect_failed).
    bool connect_to(const char* host, int port);

    // Puts a transport under the connection; only before adopt or
    // connect_to (false afterwards, and the transport is dropped).
    bool set_transport(std::unique_ptr<transport> layer);
    transport* transport_layer() const { return transport_.get(); }
    // The transport's reason for tls_failed (and the like), or empty.
    std::string_view transport_error() const;

    // Appends all of it to the output queue, or nothing (false) when the
    // queue cannot hold it or the connection is closing or closed.
    bool write(const char* data, std::size_t n);
    bool write(std::string_view text) { return write(text.data(), text.size()); }
    // Queues the first n bytes of the input and consumes them, as write and
    // consume would; without copying when that is all of the input, nothing
    // is queued and the two queues are of one size (an echo, a relay).
    bool write_input(std::size_t n);
    // Writing in place: output_space() has output_room() bytes at the back
    // of the queue; commit_output(n) queues the first n of them, as write
    // would have.
    char* output_space() { return out_.space(); }
    void commit_output(std::size_t n);
    std::size_t output_size() const { return out_.size(); }
    std::size_t output_room() const { return out_.room(); }
    // Sends the socket cut short: how often the peer's window was full.
    unsigned long partial_writes() const { return partial_writes_; }

    std::string_view input() const { return in_.view(); }
    void consume(std::size_t n) {
        in_.consume(n);
        if (transport_ != nullptr) input_freed();
    }

    // Reading on request: paused, no input is taken (the kernel's buffer
    // fills and the peer's sends block).
    void pause_reading() { paused_ = true; }
    void resume_reading() {
        paused_ = false;
        if (transport_ != nullptr) input_freed();
    }

    // Sends what is queued, shuts the write side down, then reads and
    // drops input until the peer's end of stream or the linger time, and
    // closes: closing with unread input would make the kernel reset the
    // connection and could destroy the last answer in flight.
    void close_after_send();
    // Closes at once; on_closed(local).
    void close_now() { end(close_reason::local, 0, true); }
    // Closes at once for eviction; on_closed(evicted).
    void evict() { end(close_reason::evicted, 0, true); }

    bool is_open() const { return !ended_; }
    bool is_closing() const { return closing_ || lingering_; }
    bool is_connecting() const { return connecting_; }
    // The peer has ended its side; what is queued still goes out, and more
    // may be written until then.
    bool peer_closed() const { return peer_done_; }
    bool is_handshaking() const { return handshaking_; }

    // Timeouts, settable at any time; 0 switches one off.
    void set_idle_timeout(nanoseconds t);
    void set_read_timeout(nanoseconds t);
    void set_write_timeout(nanoseconds t);
    void set_handshake_timeout(nanoseconds t);
    // The protocol's own deadline (a whole request head, say); on_timeout
    // (deadline) when it passes, and it is cleared as it fires.
    void set_deadline(time_point when);
    void clear_deadline() { deadline_ = time_point::max(); }

    // Eviction.
    void set_activity(activity a) { activity_ = a; }
    activity marked_activity() const { return activity_; }
    // What eviction goes by: the protocol's mark, except that output that
    // has stopped draining (in our queue or the kernel's) counts as idle,
    // and one marked idle counts as partial until it has been quiet for
    // stall_after (a newcomer not read yet, a client between requests).
    activity eviction_class();
    // Nothing read yet, and opened less than stall_after ago: what it sent
    // may be waiting unread in the kernel (an accept handled earlier in the
    // same pass), so eviction takes such a connection last.
    bool just_opened();
    // The last byte read or sent (or the start of the connection).
    time_point last_activity() const { return last_read_ > last_send_ ? last_read_ : last_send_; }

    event_loop& loop() { return loop_; }

    // Hooks of the dispatcher, for the module; a protocol overrides the
    // on_ callbacks instead.
    bool readable() override;
    bool writable() override;
    void handle_connect() override;
    void handle_read() override;
    void handle_write() override;
    void handle_close() override;
    void handle_error(int result) override;

protected:
    virtual void on_open() {}
    virtual void on_connected() {}
    virtual void on_data() {}
    virtual void on_drained() {}
    virtual bool on_timeout(close_reason) { return false; }
    virtual void on_closed(close_reason, int /*error*/) {}

private:
    friend class listener;
    class callback_scope;

    void start(time_point now);
    void settle();
    bool flush();  // false once the connection has ended
    void after_output_change();
    void expire(close_reason kind, time_point now);
    void begin_linger();
    void shut_write_side();
    void discard_input();
    void end(close_reason reason, int error, bool close_descriptor);
    void report_end();
    void check_timeouts();
    time_point next_timeout() const;
    void arm(time_point due);
    bool output_stalled(time_point now);
    bool taking_input() const {
        return !peer_done_ && !closing_ && !paused_ && !throttled_ && in_.room() > 0;
    }

    // The transport's side of each step.
    void begin_handshake(bool server);
    void continue_handshake();
    bool transport_wants_read() const;
    bool transport_wants_write() const;
    void transport_readable();
    void transport_writable();
    void read_through_transport();
    bool flush_through_transport();
    bool send_close_notify();
    void answer_close_notify();
    void end_by(const transport_result& r);
    void input_freed();
    void wake_for_buffered_input();
    void take_buffered_input();

    // What each read, send and interest check touches comes first, in the
    // object's first cache lines; the rest after it.
    byte_buffer in_;
    byte_buffer out_;
    event_loop& loop_;
    std::unique_ptr<transport> transport_;
    time_point last_read_{};
    time_point last_send_{};      // the last send that moved bytes, or when output began waiting
    time_point blocked_since_{};  // when the output queue last stopped being empty
    int depth_ = 0;               // callbacks on the stack
    bool ended_ = false;
    bool connecting_ = false;
    bool handshaking_ = false;
    bool lingering_ = false;
    bool closing_ = false;    // close_after_send asked, output still going out
    bool peer_done_ = false;  // end of stream seen, output still going out
    bool paused_ = false;
    bool throttled_ = false;         // above the high watermark
    bool waiting_for_room_ = false;  // a send was cut short: the output waits for the peer
    bool drain_told_ = false;        // on_drained came since the queue last rose above the mark
    bool reported_ = false;
    bool heard_from_ = false;        // a byte has been read (for eviction)
    bool kernel_may_queue_ = false;  // sent since the kernel's queue was last seen empty (for eviction)
    bool failing_ = false;
    bool descriptor_open_ = false;
    bool server_side_ = false;
    bool handshake_wants_write_ = false;
    bool read_wants_write_ = false;  // the transport's read waits for room to send
    bool write_wants_read_ = false;  // the transport's write waits for input
    bool sending_close_notify_ = false;
    connection_options options_;
    timer timer_;
    time_point opened_{};
    time_point connect_started_{};
    time_point linger_until_{};
    time_point deadline_ = time_point::max();
    time_point handshake_until_{};
    activity activity_ = activity::idle;
    void apply_buffer_sizes();

    unsigned long partial_writes_ = 0;
    int pending_error_ = 0;  // errno of a failed send or receive, kept for handle_close
    close_reason reason_ = close_reason::local;
    int error_ = 0;
    listener* listener_ = nullptr;
    std::size_t listener_slot_ = 0;
};

}  // namespace sockdispatch

#endif
