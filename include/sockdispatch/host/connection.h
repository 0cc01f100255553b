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
//   on_data       new input is buffered: look at input(), consume() what it used.
//                 A full input queue stops reading until the protocol consumes:
//                 that is what carries back-pressure from one connection to
//                 another (a relay that writes only what its peer can take).
//   on_drained    output that stood above the low watermark has fallen to it,
//                 or output the socket cut short has gone out: room to write
//                 more (once each time the queue rises above the mark, or
//                 begins anew). Never while the socket is still full of a small
//                 queue, and never inside write().
//   on_all_sent   after notify_when_all_sent(): the queue is empty, so is
//                 the transport's (TLS records waiting for room), and the
//                 kernel holds nothing unsent or unacknowledged; once per request
//   on_peer_end   with the half_close option: the peer's end of stream came
//                 (after the last on_data); once. The connection stays open and
//                 may still write; it ends once our side has ended too
//                 (shutdown_write). Without the option the end of stream ends
//                 the connection as soon as its output has gone out.
//   on_timeout    a timeout passed; return true if the protocol dealt with it
//                 (queued a last answer and called close_after_send, say): the
//                 clocks then start over, so true re-arms it for another period
//   on_closed     the end, exactly once, with a reason and the errno if any;
//                 input() still holds what was not consumed (after an end of
//                 stream, the peer's last bytes)
//
// Callbacks do not nest, across connections too: inside a callback of the
// loop (any connection's, or a timer's), a call the protocol makes (write,
// close_now, ... on this connection or any other) runs no callback before
// it returns. What it would run waits until the outermost callback has
// returned: writes made while any callback runs go out together when it
// returns (several writes to one connection, one send), and an on_closed
// that a close_now started comes then. Outside every callback (set-up code,
// between passes) a write is sent at once and close_now reports at once; a
// send that fails there reports its on_closed at once too, while on_drained
// waits for the loop's next pass (it never runs inside write()).
//
// Phases (state()): unstarted, then resolving (a client given a name),
// connecting (a client), handshaking (with
// a transport), open, closing (close_after_send, output still going),
// lingering (our side shut, the peer's rest read and dropped), ended. Paused,
// throttled and the peer's end of stream are flags beside the phase, and so
// is the end of our side that shutdown_write asks for: reading goes on in
// phase open after it, so it is no phase of its own.
//
// With a transport (TLS, say: set_transport before adopt or connect_to) the
// protocol sees the same callbacks and plain bytes. on_open and on_connected
// then come once the handshake has completed, so a connection whose
// handshake fails or times out gets on_closed without either. A graceful
// close (close_after_send) tells the peer with the transport's own goodbye
// first, and so does shutdown_write; close_now, eviction and timeouts end
// without it. The peer's goodbye is its end of stream (on_peer_end); a
// stream that ends without it stays an error end (truncated).
//
// Each connection's descriptor counts in its loop's descriptor budget
// (event_loop::descriptors) from adopt or connect_to until it is closed,
// accepted and outgoing alike: a listener's cap is that total. The budget
// never refuses an outgoing connection; the listener keeps room for them by
// refusing or evicting newcomers instead (see listener.h).
//
// The event loop owns a connection that a listener accepted or that was
// made with `event_loop::make`, and frees it once it has ended and its
// entry is swept (one that never started, once it ended); a callback may
// close this connection or any other. Close a connection with close_now or
// close_after_send: the module's own dispatcher::close() bypasses it. Then
// its timer, if one of its timeouts is set, finds it closed and ends it
// (on_closed(local), its old descriptor number not closed again); else the
// loop frees it only with itself.
#ifndef SOCKDISPATCH_CONNECTION_H
#define SOCKDISPATCH_CONNECTION_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sockdispatch/dispatcher.h"
#include "sockdispatch/host/address.h"
#include "sockdispatch/host/byte_buffer.h"
#include "sockdispatch/host/event_loop.h"
#include "sockdispatch/host/timer.h"
#include "sockdispatch/host/transport.h"

namespace sockdispatch {

class connection;
class transport_driver;
class connect_attempt;
struct resolve_state;
struct client_state;
struct seldom_state;

// Where a connection stands; see the header comment for the order.
enum class phase : unsigned char {
    unstarted,
    resolving,
    connecting,
    handshaking,
    open,
    closing,
    lingering,
    ended
};
const char* to_string(phase p);

// Told once when a connection ends, or goes away before that: how a
// listener counts its connections without reaching inside them. A plain
// function and its owner, for the reason loop_client's steps are.
struct end_watcher {
    void (*ended)(void* owner, connection& c) = nullptr;
    void* owner = nullptr;
};

// How a connection ended.
enum class close_reason : unsigned char {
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
    // A client's name found no address, or was not answered within
    // resolve_timeout (errno ETIMEDOUT); resolve_error() says why.
    resolve_failed,
};
const char* to_string(close_reason reason);
// "accepted 3, refused 0, evicted 1, shed 0; closed: end of stream 2, evicted 1"
// (the reasons that counted any).
std::string to_string(const connection_counters& c);

// For eviction at a listener's cap: what the protocol is doing.
enum class activity : unsigned char {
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
    // From the start of the first attempt to a connected one, however many
    // addresses a name gave.
    nanoseconds connect_timeout{std::chrono::seconds(10)};
    // Looking a client's name up; a lookup still running then is left to
    // finish on its own, and its answer is dropped.
    nanoseconds resolve_timeout{std::chrono::seconds(10)};
    // A name with several addresses: how long an attempt has to connect
    // before the next address is tried beside it.
    nanoseconds happy_eyeballs_delay{std::chrono::milliseconds(250)};
    // Looks a client's name up, on a helper thread; empty: the system's
    // resolver (resolve_address). A seam for answers no machine gives.
    std::function<resolved(const std::string& host, int port)> resolver;
    nanoseconds linger{std::chrono::seconds(2)};  // close_after_send: how long to drain input
    // A transport's handshake, always bounded: a peer that never finishes
    // cannot hold a descriptor. 0 keeps this default.
    nanoseconds handshake_timeout{std::chrono::seconds(10)};
    // Output queued this long (in our queue, or in the kernel's with nothing
    // sent since) counts as stalled: an otherwise busy connection then counts
    // as idle for eviction, a client that takes its answers at a trickle too.
    nanoseconds stall_after{std::chrono::seconds(1)};
    // SO_SNDBUF and SO_RCVBUF for the socket; 0 leaves the system's.
    int send_buffer = 0;
    int receive_buffer = 0;
    // The peer's end of stream leaves the connection open (on_peer_end): it
    // may still write, and ends once shutdown_write has ended our side too.
    // Off, the connection ends by itself once its output has gone out.
    bool half_close = false;
};

class connection : public dispatcher, public loop_client {
public:
    explicit connection(event_loop& loop, const connection_options& options = {});
    ~connection() override;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Takes a connected descriptor: non-blocking, registered, then on_open.
    // False (nothing registered, the descriptor not closed, nothing
    // reported, the connection still unstarted) if the loop's engine cannot
    // watch it (select: outside 0..1023; see descriptor_ceiling) or it cannot
    // be made non-blocking.
    bool adopt(int fd);
    // A client: connects to a numeric IPv4 or IPv6 address, or a name. A
    // numeric address connects at once, as before. A name is looked up on
    // a helper thread (phase resolving; the loop goes on meanwhile) and
    // the answer comes back through event_loop::post; the lookup fails as
    // on_closed(resolve_failed). With several addresses (the families
    // interleaved, the first answer's first), each attempt has
    // happy_eyeballs_delay before the next starts beside it, and one that
    // fails starts the next at once; the first to connect is kept and the
    // others closed. False, with errno and nothing reported, if nothing
    // was started (no host, no socket, no thread); otherwise the outcome
    // comes as on_connected or on_closed (resolve_failed, refused,
    // connect_timeout, connect_failed: the last attempt's errno). A lookup
    // still running when the connection ends or goes is dropped; one the
    // host owns must end or go before its loop does.
    bool connect_to(const char* host, int port);
    // Why the name was not resolved (the resolver's text), or empty.
    std::string_view resolve_error() const;
    // The same on a Unix-domain socket: a path, or "@name" in the abstract
    // namespace. Such a connect completes at once or fails at once: refused
    // when nobody listens there, connect_failed with ENOENT when there is no
    // such file and with EAGAIN when the server's backlog is full (the kernel
    // queues no Unix connect, so there is nothing to wait for).
    bool connect_to_unix(const std::string& path);

    // Puts a transport under the connection; only before adopt or
    // connect_to (false afterwards, and the transport is dropped).
    bool set_transport(std::unique_ptr<transport> layer);
    transport* transport_layer() const;
    // The transport's reason for tls_failed (and the like), or empty.
    std::string_view transport_error() const;

    // Appends all of it to the output queue, or nothing (false) when the
    // queue cannot hold it or the connection is closing or ended. Written
    // before the connection is open (not started, connecting, handshaking),
    // it waits and goes out once it is.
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
    unsigned long partial_writes() const;
    // Asks for one on_all_sent once everything written so far has left our
    // queue, the transport's and the kernel's (the peer acknowledged it).
    void notify_when_all_sent();

    std::string_view input() const { return in_.view(); }
    void consume(std::size_t n) {
        in_.consume(n);
        loop_.touch(*this);
        if (driver_ != nullptr) input_freed();
    }

    // Reading on request: paused, no input is taken (the kernel's buffer
    // fills and the peer's sends block).
    void pause_reading() {
        paused_ = true;
        loop_.touch(*this);
    }
    void resume_reading() {
        paused_ = false;
        loop_.touch(*this);
        if (driver_ != nullptr) input_freed();
    }

    // Sends what is queued, shuts the write side down, then reads and
    // drops input until the peer's end of stream or the linger time, and
    // closes: closing with unread input would make the kernel reset the
    // connection and could destroy the last answer in flight. Called while
    // connecting or handshaking, it waits: what was queued goes out once
    // the connection is open, then it closes as above.
    void close_after_send();
    // Sends what is queued, then ends our side (the transport's goodbye,
    // then the socket's write side shut), while reading goes on; writes are
    // refused from now on. The connection ends (on_closed(end_of_stream))
    // once the peer's end of stream has come too, or by a timeout as
    // before. Nothing once closing or ended. Before the connection is open it
    // waits, and our side ends once it is (and what was queued went out).
    void shutdown_write();
    // Closes at once; on_closed(local). Also for one never started.
    void close_now() { close_for(close_reason::local); }
    // Ends one never started without on_closed (nothing began for the
    // protocol): the loop then frees it if it owns it. Nothing otherwise.
    void abandon();
    // Closes at once for eviction; on_closed(evicted).
    void evict() { close_for(close_reason::evicted); }

    phase state() const { return phase_; }
    // How it ended, once ended.
    close_reason end_reason() const { return reason_; }
    // Started and not ended (resolving, connecting and handshaking count).
    bool is_open() const { return phase_ != phase::unstarted && phase_ != phase::ended; }
    // No more output is taken and the connection is on its way to its end:
    // close_after_send, or shutdown_write (which still reads).
    bool is_closing() const {
        return phase_ == phase::closing || phase_ == phase::lingering || our_end_ != our_end::open;
    }
    // shutdown_write was asked: writes are refused; our side has ended, or
    // ends once the output has gone out.
    bool write_shut() const { return our_end_ != our_end::open; }
    // A client not connected yet: resolving its name counts.
    bool is_connecting() const { return phase_ == phase::connecting || phase_ == phase::resolving; }
    bool is_resolving() const { return phase_ == phase::resolving; }
    bool is_handshaking() const { return phase_ == phase::handshaking; }
    // The peer has ended its side; what is queued still goes out, and more
    // may be written until then (with half_close, until shutdown_write).
    bool peer_closed() const { return peer_ended_; }

    // "127.0.0.1:7007" or "[::1]:7007"; for a Unix socket "unix:PATH",
    // "@name" (abstract) or "unix:" (unnamed: a client's own end, as a rule);
    // "?" when unknown or not connected.
    std::string peer_endpoint() const;
    std::string local_endpoint() const;
    // Who is at the other end of a Unix socket, as the kernel saw it when the
    // connection was made (SO_PEERCRED); false for any other socket, or when
    // not connected.
    bool peer_credentials(pid_t& pid, uid_t& uid, gid_t& gid) const;

    // Timeouts, settable at any time; 0 switches one off (the handshake's
    // keeps its default bound).
    void set_idle_timeout(nanoseconds t);
    void set_read_timeout(nanoseconds t);
    void set_write_timeout(nanoseconds t);
    void set_handshake_timeout(nanoseconds t);
    // The protocol's own deadline (a whole request head, say); on_timeout
    // (deadline) when it passes, and it is cleared as it fires.
    void set_deadline(time_point when);
    void clear_deadline() { deadline_ = time_point::max(); }

    // Graceful stop: the connection is to end at a message boundary. Once
    // it is marked idle (between messages) and has been quiet for `quiet`,
    // counted from its last byte or from this call, whichever is later, it
    // is closed with close_after_send, so a request already on its way when
    // the drain began is still read and answered. A protocol in the middle
    // of a message reads draining() to close once that message is done.
    void drain(nanoseconds quiet);
    bool draining() const { return draining_; }
    // More input has come than input() holds: unread bytes in the socket or
    // the transport. A system call; for a draining protocol's last answer.
    bool more_input_waiting() const;

    // Eviction, and a drain's message boundaries.
    void set_activity(activity a) {
        activity_ = a;
        if (draining_) drain_mark_changed();
    }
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

    // A listener's count: `watcher` (null: none; it must outlive the
    // watching) is told once, when this ends; `tag` is the watcher's own (its
    // slot), kept here for it.
    void watch_end(const end_watcher* watcher, std::uint32_t tag) {
        watcher_ = watcher;
        watch_tag_ = tag;
    }
    std::uint32_t watch_tag() const { return watch_tag_; }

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
    virtual void on_all_sent() {}
    virtual void on_peer_end() {}
    virtual bool on_timeout(close_reason) { return false; }
    virtual void on_closed(close_reason, int /*error*/) {}

private:
    friend class transport_driver;
    friend class connect_attempt;
    class scope;

    // The loop's side: the deferred settle, a transport's held input.
    static const steps loop_steps;
    void run_deferred();
    void run_pending();
    void note_buffered_input();

    // The lifecycle: every change of phase goes through enter().
    void enter(phase next);
    void begin(bool server);   // connected: the handshake, or open at once
    void opened(bool server);  // open: on_open or on_connected
    bool start_connect(const sockaddr_storage& address, socklen_t length);
    // A name: the lookup, its answer, and the attempts on its addresses.
    bool start_resolving(const char* host, int port);
    void take_answer(resolved answer);
    void drop_lookup();
    void launch_attempt();
    void attempt_ready(connect_attempt& a);
    void close_attempts(const connect_attempt* keep);
    void free_attempts(bool all);
    void close_for(close_reason reason, int error = 0);
    void end(close_reason reason, int error, bool close_descriptor);
    void report_end();
    void descriptor_closed();
    void tell_watcher();

    // The steps both paths share.
    // Inline: one of each per read and per send.
    void received(std::size_t n) {
        in_.commit(n);
        last_read_ = loop_.now();
        heard_from_ = true;
        on_data();
    }
    void sent(std::size_t n) {
        out_.consume(n);
        last_send_ = loop_.now();
        kernel_may_queue_ = true;
    }
    void output_waits();  // a send was cut short
    bool output_gone() const;
    inline bool send_queued();  // false once ended
    void settle();
    void flush_outside_callbacks();
    inline void note_output(bool was_empty);
    void after_output_change();
    inline void leave_for_loop();
    void begin_linger();
    void end_our_side();
    void shut_write_side();
    void discard_input();
    void check_all_sent(time_point now);
    bool taking_input() const {
        return !peer_ended_ && phase_ == phase::open && !paused_ && !throttled_ && in_.room() > 0;
    }
    bool accepts_output() const { return phase_ <= phase::open && our_end_ == our_end::open; }
    bool moving_bytes() const { return phase_ >= phase::open && phase_ != phase::ended; }

    // Timeouts.
    struct due_check {
        time_point due;
        close_reason reason;
        bool asks_protocol;   // on_timeout may keep the connection
        bool drains = false;  // a drain's quiet time: a graceful close, no end
    };
    static constexpr std::size_t max_due_checks = 5;
    void drain_mark_changed();
    std::size_t due_checks(due_check* out) const;  // in the order they are tried
    void check_timeouts();
    time_point next_timeout() const;
    void rearm();
    void arm(time_point due);
    void expire(close_reason kind, time_point now);
    bool output_stalled(time_point now);
    void apply_buffer_sizes();

    // Through a transport.
    void input_freed();
    void end_by(const transport_result& r);

    // What each read, send and interest check touches comes first, in the
    // object's first cache lines; the rest after it.
    byte_buffer in_;
    byte_buffer out_;
    event_loop& loop_;
    std::unique_ptr<transport_driver> driver_;
    time_point last_read_{};
    time_point last_send_{};      // the last send that moved bytes, or when output began waiting
    time_point blocked_since_{};  // when the output queue last stopped being empty
    phase phase_ = phase::unstarted;
    // Beside the phase.
    bool paused_ = false;
    bool throttled_ = false;  // above the high watermark
    // End of stream seen: the output still goes out, or (half_close) our side's end is awaited.
    bool peer_ended_ = false;
    // Our side's end (shutdown_write): asked while the output goes out, the
    // transport's goodbye waiting for room, then shut.
    enum class our_end : unsigned char { open, asked, goodbye, shut };
    our_end our_end_ = our_end::open;
    // Set for good once the peer ended, our side began to end or all-sent was
    // asked: settle then takes the long way, and the usual case tests one flag.
    bool long_way_ = false;
    // Output bookkeeping.
    bool waiting_for_room_ = false;  // a send was cut short: the output waits for the peer
    bool drain_due_ = false;         // on_drained is owed
    bool drain_told_ = false;        // on_drained came since the queue last rose above the mark
    bool kernel_may_queue_ = false;  // sent since the kernel's queue was last seen empty
    bool heard_from_ = false;        // a byte has been read (for eviction)
    activity activity_ = activity::idle;
    close_reason reason_ = close_reason::local;
    bool draining_ = false;  // whole: set_activity tests it with each message
    // Off the hot path: bits of one byte.
    bool peer_end_due_ : 1;  // on_peer_end is owed
    bool all_sent_asked_ : 1;
    bool half_close_ : 1;  // kept of the options
    // The end.
    bool reported_ : 1;
    bool failing_ : 1;
    bool descriptor_open_ : 1;
    bool budgeted_ : 1;         // counted in the loop's descriptor budget
    bool close_when_open_ : 1;  // close_after_send came while connecting or handshaking
    // What every connection keeps of its options; a client's own live in
    // its client state.
    struct kept_options {
        explicit kept_options(const connection_options& o);
        // No queue holds more than 32 bits count: wider marks clamp.
        std::uint32_t high_watermark;
        std::uint32_t low_watermark;
        nanoseconds idle_timeout;
        nanoseconds read_timeout;
        nanoseconds write_timeout;
        nanoseconds linger;
        nanoseconds handshake_timeout;
        nanoseconds stall_after;
        int send_buffer;
        int receive_buffer;
    };
    kept_options options_;
    timer timer_;
    time_point opened_{};
    // The end of a handshake, or of lingering: never live together.
    time_point phase_until_{};
    time_point deadline_ = time_point::max();
    // Until the end, the errno of a failed send or receive kept for
    // handle_close; then the end's.
    int error_ = 0;
    std::uint32_t watch_tag_ = 0;
    // The all-sent wait, a drain's quiet time, the count of partial writes:
    // made on first use, so an idle connection carries none of them.
    std::unique_ptr<seldom_state> seldom_;
    seldom_state& seldom();
    const end_watcher* watcher_ = nullptr;
    // A client's: its own options, the lookup of a name and the attempts on
    // its addresses. Made when it connects (or with options of a client's
    // own), so a server's connection carries none of it.
    std::unique_ptr<client_state> client_;
    client_state& client();
};

}  // namespace sockdispatch

#endif
