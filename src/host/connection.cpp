#include "sockdispatch/host/connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sockdispatch/host/address.h"
#include "time_sum.h"
#include "transport_driver.h"

namespace sockdispatch {

namespace {

// Reads of input that nobody will look at, per readiness, while lingering.
constexpr int discard_reads = 16;
// How often on_all_sent looks at the kernel's queue at first, and at most.
constexpr nanoseconds all_sent_first_look = std::chrono::milliseconds(1);
constexpr nanoseconds all_sent_slowest_look = std::chrono::milliseconds(100);

bool peer_reset(int err) { return err == ECONNRESET || err == EPIPE; }

close_reason connect_failure(int err) {
    return err == ECONNREFUSED ? close_reason::refused : close_reason::connect_failed;
}

}  // namespace

// What a lookup's helper thread and its connection share. The thread posts
// its answer only while `loop` is set, under the lock, so once the
// connection has let go (it ended, or went away) the thread touches neither
// it nor the loop, however late it finishes. `owner` is read and cleared on
// the loop's thread alone.
struct resolve_state {
    std::mutex lock;
    event_loop* loop = nullptr;
    connection* owner = nullptr;
};

// One of several attempts on a name's addresses: a socket of its own,
// registered under its own descriptor until it wins (the connection then
// takes the descriptor over, and its entry with it) or is closed (the sweep
// takes the entry out). The connection keeps it until no entry points to it.
class connect_attempt final : public dispatcher {
public:
    explicit connect_attempt(connection& owner) : owner_(owner) {}
    ~connect_attempt() override {
        if (!closed && fileno >= 0) close();
        if (fileno >= 0 && registered(*this)) channels.erase(fileno);
    }
    bool writable() override { return !closed && fileno >= 0; }
    void handle_connect() override {
        if (!closed && fileno >= 0) owner_.attempt_ready(*this);
    }
    // The descriptor is the connection's now.
    void hand_over() { fileno = -1; }
    bool done() const { return closed || fileno < 0; }

private:
    connection& owner_;
};

struct client_state {
    explicit client_state(const connection_options& o)
        : connect_timeout(o.connect_timeout),
          resolve_timeout(o.resolve_timeout),
          happy_eyeballs_delay(o.happy_eyeballs_delay),
          resolver(o.resolver) {}
    nanoseconds connect_timeout;
    nanoseconds resolve_timeout;
    nanoseconds happy_eyeballs_delay;
    std::function<resolved(const std::string& host, int port)> resolver;
    time_point connect_started{};
    // A name's lookup and attempts (none for a numeric address).
    std::shared_ptr<resolve_state> lookup;
    std::string resolve_error;
    time_point resolve_until{};
    std::vector<socket_address> addresses;
    std::size_t next_address = 0;
    time_point next_attempt = time_point::max();
    int attempt_error = 0;
    std::vector<std::unique_ptr<connect_attempt>> attempts;
};

// What few connections use: the all-sent wait, a drain's quiet time.
struct seldom_state {
    time_point all_sent_check = time_point::max();
    nanoseconds all_sent_wait{};
    nanoseconds drain_quiet{};
    time_point drain_began{};
    unsigned long partial_writes = 0;
};

namespace {

// Options a client's state holds; with the defaults it is made only when
// the connection connects.
bool client_options_set(const connection_options& o) {
    static const connection_options defaults;
    return o.resolver || o.connect_timeout != defaults.connect_timeout ||
           o.resolve_timeout != defaults.resolve_timeout ||
           o.happy_eyeballs_delay != defaults.happy_eyeballs_delay;
}

}  // namespace

connection::kept_options::kept_options(const connection_options& o)
    : high_watermark(static_cast<std::uint32_t>(std::min<std::size_t>(o.high_watermark, UINT32_MAX))),
      low_watermark(static_cast<std::uint32_t>(std::min<std::size_t>(o.low_watermark, UINT32_MAX))),
      idle_timeout(o.idle_timeout),
      read_timeout(o.read_timeout),
      write_timeout(o.write_timeout),
      linger(o.linger),
      handshake_timeout(o.handshake_timeout),
      stall_after(o.stall_after),
      send_buffer(o.send_buffer),
      receive_buffer(o.receive_buffer) {}

seldom_state& connection::seldom() {
    if (seldom_ == nullptr) seldom_ = std::make_unique<seldom_state>();
    return *seldom_;
}

unsigned long connection::partial_writes() const { return seldom_ != nullptr ? seldom_->partial_writes : 0; }

void connection::output_waits() {
    ++seldom().partial_writes;
    waiting_for_room_ = true;
}

client_state& connection::client() {
    if (client_ == nullptr) client_ = std::make_unique<client_state>(connection_options{});
    return *client_;
}

std::string_view connection::resolve_error() const {
    return client_ != nullptr ? std::string_view(client_->resolve_error) : std::string_view();
}

// A callback of this connection's: the loop's scope, and at the end of the
// outermost one (done) this connection settles (sends what was written,
// reports an end) before the loop runs what others left. Left by an
// exception, it only unwinds: the next pass runs what was left.
class connection::scope {
public:
    explicit scope(connection& c) : c_(c), loop_scope_(c.loop_, &c) { c.loop_.touch(c); }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
    void done() {
        if (loop_scope_.outermost()) c_.settle();
        loop_scope_.done();
    }

private:
    connection& c_;
    event_loop::callback_scope loop_scope_;
};

// This connection's own callback settles it when it returns; anything else
// leaves it for the loop.
inline void connection::leave_for_loop() {
    if (!loop_.is_first(*this)) loop_.defer(*this);
}

// Output was queued: inside a callback it goes when that returns; outside
// every callback, at once.
inline void connection::note_output(bool began) {
    loop_.touch(*this);
    if (began) {
        last_send_ = loop_.now();  // the stall clock starts now
        blocked_since_ = last_send_;
    }
    if (began || out_.size() > options_.low_watermark) drain_told_ = false;
    if (loop_.is_first(*this)) return;  // its own callback sends it when it returns: the usual case
    if (!moving_bytes()) return;        // it goes once connected, or once the handshake completed
    if (loop_.in_callback()) {
        loop_.defer(*this);
    } else {
        flush_outside_callbacks();
    }
}

// A handshake is always bounded: 0 (or less) keeps the default bound
// rather than ending every handshake at once or none ever.
static nanoseconds handshake_bound(nanoseconds t) {
    static const nanoseconds by_default = connection_options().handshake_timeout;
    return t.count() > 0 ? t : by_default;
}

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
        case close_reason::resolve_failed:
            return "resolve failed";
    }
    return "?";
}

static_assert(static_cast<std::size_t>(close_reason::resolve_failed) + 1 == connection_counters::reasons,
              "a counter for each close_reason");

std::string to_string(const connection_counters& c) {
    std::string text = "accepted " + std::to_string(c.accepted) + ", refused " + std::to_string(c.refused) +
                       ", evicted " + std::to_string(c.evicted) + ", shed " + std::to_string(c.shed) +
                       "; closed:";
    bool any = false;
    for (std::size_t i = 0; i < connection_counters::reasons; ++i) {
        if (c.closed[i] == 0) continue;
        text += any ? ", " : " ";
        text += to_string(static_cast<close_reason>(i));
        text += " " + std::to_string(c.closed[i]);
        any = true;
    }
    if (!any) text += " none";
    return text;
}

const char* to_string(phase p) {
    switch (p) {
        case phase::unstarted:
            return "unstarted";
        case phase::resolving:
            return "resolving";
        case phase::connecting:
            return "connecting";
        case phase::handshaking:
            return "handshaking";
        case phase::open:
            return "open";
        case phase::closing:
            return "closing";
        case phase::lingering:
            return "lingering";
        case phase::ended:
            return "ended";
    }
    return "?";
}

const loop_client::steps connection::loop_steps{
    [](loop_client& c) { static_cast<connection&>(c).run_deferred(); },
    [](loop_client& c) { static_cast<connection&>(c).run_pending(); },
    [](loop_client& c) { static_cast<connection&>(c).close_now(); },
    [](loop_client& c) -> dispatcher& { return static_cast<connection&>(c); },
};

connection::connection(event_loop& loop, const connection_options& options)
    : loop_client(loop_steps),
      in_(options.input_capacity),
      out_(options.output_capacity),
      loop_(loop),
      peer_end_due_(false),
      all_sent_asked_(false),
      half_close_(options.half_close),
      reported_(false),
      failing_(false),
      descriptor_open_(false),
      budgeted_(false),
      close_when_open_(false),
      options_(options),
      timer_(loop.timers(), [this] { check_timeouts(); }) {
    if (client_options_set(options)) client_ = std::make_unique<client_state>(options);
}

connection::~connection() {
    if (phase_ == phase::handshaking) loop_.handshake_ended();
    descriptor_closed();
    tell_watcher();
    drop_lookup();
    free_attempts(true);
    if (on_loop_lists()) loop_.forget(*this);  // a connection the host owns may outlive its loop
}

// ---- the lifecycle ----
// unstarted -> connecting -> handshaking -> open -> closing -> lingering -> ended;
// a server's connection starts at handshaking or open, and any phase may end.

void connection::enter(phase next) {
    if (next == phase::handshaking && phase_ != phase::handshaking) loop_.handshake_began();
    if (phase_ == phase::handshaking && next != phase::handshaking) loop_.handshake_ended();
    phase_ = next;
    // adopt and connect_to both enter a phase right after opening the descriptor.
    if (descriptor_open_ && !budgeted_) {
        budgeted_ = true;
        loop_.descriptors().take();
    }
    const time_point now = loop_.now();
    switch (next) {
        case phase::connecting:
            client().connect_started = now;
            [[fallthrough]];
        case phase::handshaking:
            phase_until_ = saturated_sum(now, handshake_bound(options_.handshake_timeout));
            [[fallthrough]];
        case phase::open:
            opened_ = now;  // the protocol's clocks start with each of these
            last_read_ = now;
            last_send_ = now;
            break;
        case phase::lingering:
            phase_until_ = saturated_sum(now, options_.linger);
            break;
        case phase::resolving:
            client().resolve_until = saturated_sum(now, client().resolve_timeout);
            break;
        case phase::ended:
            timer_.cancel();
            return;
        case phase::unstarted:
        case phase::closing:
            break;
    }
    rearm();
}

bool connection::adopt(int fd) {
    if (phase_ != phase::unstarted) {
        errno = EISCONN;
        return false;
    }
    if (fd < 0 || static_cast<std::size_t>(fd) >= loop_.descriptor_ceiling()) {
        errno = EMFILE;
        return false;
    }
    // An accepted socket is non-blocking from the start: one call, not two.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags == -1 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0))
        return false;
    set_fileno(fd, true);
    descriptor_open_ = true;
    apply_buffer_sizes();
    scope s(*this);
    begin(true);
    s.done();
    return true;
}

bool connection::connect_to(const char* host, int port) {
    if (phase_ != phase::unstarted) {
        errno = EISCONN;
        return false;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (make_address(host, port, address, length)) return start_connect(address, length);
    if (host == nullptr || *host == '\0' || port < 0 || port > 65535) {
        errno = EINVAL;
        return false;
    }
    return start_resolving(host, port);
}

// getaddrinfo on a thread of its own rather than an asynchronous resolver
// library: no new dependency, and the name is looked up exactly as every
// other program on the machine looks it up (/etc/hosts, nsswitch, the
// resolver's options). A lookup is rare next to the traffic, so a thread
// per lookup costs nothing that matters.
bool connection::start_resolving(const char* host, int port) {
    auto state = std::make_shared<resolve_state>();
    state->loop = &loop_;
    state->owner = this;
    auto lookup = [state, name = std::string(host), port, resolve = client().resolver] {
        resolved answer = resolve ? resolve(name, port) : resolve_address(name.c_str(), port, false);
        const std::lock_guard<std::mutex> held(state->lock);
        if (state->loop == nullptr) return;  // given up on: nobody to tell
        state->loop->post([state, answer]() mutable {
            if (state->owner != nullptr) state->owner->take_answer(std::move(answer));
        });
    };
    try {
        std::thread(std::move(lookup)).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return false;
    }
    client().lookup = std::move(state);
    enter(phase::resolving);
    return true;
}

// The thread's answer may still come: it finds nobody.
void connection::drop_lookup() {
    if (client_ == nullptr || client_->lookup == nullptr) return;
    std::shared_ptr<resolve_state>& lookup = client_->lookup;
    {
        const std::lock_guard<std::mutex> held(lookup->lock);
        lookup->loop = nullptr;
    }
    lookup->owner = nullptr;
    lookup.reset();
}

// In a posted task: the loop's callback scope is open.
void connection::take_answer(resolved answer) {
    drop_lookup();
    if (phase_ != phase::resolving) return;
    scope s(*this);
    if (answer.error != 0 || answer.addresses.empty()) {
        client_->resolve_error = answer.message.empty() ? "no address" : answer.message;
        end(close_reason::resolve_failed, 0, true);
    } else if (answer.addresses.size() == 1) {
        const socket_address& only = answer.addresses.front();
        if (!start_connect(only.address, only.length)) {
            const int err = errno;
            end(close_reason::connect_failed, err, true);
        }
    } else {
        client_->addresses = std::move(answer.addresses);
        client_->next_address = 0;
        enter(phase::connecting);
        launch_attempt();
    }
    s.done();
}

// Starts attempts on the next addresses until one is under way (or has
// connected); one that fails at once gives way to the next at once.
void connection::launch_attempt() {
    client_state& c = *client_;
    c.next_attempt = time_point::max();
    while (phase_ == phase::connecting && c.next_address < c.addresses.size()) {
        const socket_address& to = c.addresses[c.next_address++];
        c.attempts.push_back(std::make_unique<connect_attempt>(*this));
        connect_attempt& a = *c.attempts.back();
        // Close-on-exec, as every socket of the layer: no child the host starts holds it.
        if (!a.create_socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
            c.attempt_error = errno;
            continue;
        }
        if (options_.send_buffer > 0)
            ::setsockopt(a.fileno, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer, sizeof options_.send_buffer);
        if (options_.receive_buffer > 0)
            ::setsockopt(a.fileno, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                         sizeof options_.receive_buffer);
        // Completing at once runs handle_connect, and so attempt_ready, inside.
        if (a.connect(reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
            c.attempt_error = errno;
            a.close();
            continue;
        }
        if (phase_ == phase::connecting && c.next_address < c.addresses.size()) {
            c.next_attempt = saturated_sum(loop_.now(), c.happy_eyeballs_delay);
            arm(c.next_attempt);
        }
        return;
    }
    if (phase_ != phase::connecting) return;
    for (const auto& a : c.attempts)
        if (!a->done()) return;  // one is still under way
    end(connect_failure(c.attempt_error), c.attempt_error, true);
}

void connection::attempt_ready(connect_attempt& a) {
    if (phase_ != phase::connecting) return;
    scope s(*this);
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(a.fileno, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) {
        client_->attempt_error = err;
        a.close();
        launch_attempt();  // the next at once, or the end once none is left
    } else {
        // The winner's descriptor and entry become the connection's.
        const int fd = a.fileno;
        a.hand_over();
        close_attempts(&a);
        client_->next_attempt = time_point::max();
        set_fileno(fd, true);
        descriptor_open_ = true;
        begin(false);
    }
    s.done();
}

void connection::close_attempts(const connect_attempt* keep) {
    if (client_ == nullptr) return;
    for (const auto& a : client_->attempts)
        if (a.get() != keep && !a->done()) a->close();
}

// Never from an attempt's own hook: it may be the one running.
void connection::free_attempts(bool all) {
    if (client_ == nullptr || client_->attempts.empty()) return;
    std::vector<std::unique_ptr<connect_attempt>>& attempts = client_->attempts;
    if (all) {
        attempts.clear();  // each closes its socket and takes out its entry
        return;
    }
    attempts.erase(std::remove_if(attempts.begin(), attempts.end(),
                                  [](const std::unique_ptr<connect_attempt>& a) {
                                      return a->done() && !registered(*a);
                                  }),
                   attempts.end());
}

bool connection::connect_to_unix(const std::string& path) {
    if (phase_ != phase::unstarted) {
        errno = EISCONN;
        return false;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string error;
    if (!make_unix_address(path, address, length, error)) {
        // Refused unless empty or holding a NUL: then it was too long.
        errno = path.size() > 1 && path.find('\0') == std::string::npos ? ENAMETOOLONG : EINVAL;
        return false;
    }
    return start_connect(address, length);
}

bool connection::start_connect(const sockaddr_storage& address, socklen_t length) {
    if (!create_socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)) return false;
    descriptor_open_ = true;
    apply_buffer_sizes();
    scope s(*this);
    enter(phase::connecting);
    // Completing at once runs handle_connect inside.
    const int started = connect(reinterpret_cast<const sockaddr*>(&address), length);
    const int err = errno;
    if (started != 0) {
        end(connect_failure(err), err, true);
    } else if (address.ss_family == AF_UNIX && !connected) {
        end(close_reason::connect_failed, err, true);  // EAGAIN: a full backlog, never waited out
    }
    s.done();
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
    if (phase_ != phase::unstarted || descriptor_open_) return false;
    driver_ = layer != nullptr ? std::make_unique<transport_driver>(std::move(layer)) : nullptr;
    return true;
}

transport* connection::transport_layer() const { return driver_ != nullptr ? driver_->layer() : nullptr; }

std::string_view connection::transport_error() const {
    if (driver_ == nullptr) return {};
    return driver_->error_text();
}

void connection::begin(bool server) {
    if (driver_ != nullptr) {
        driver_->begin(*this, server);  // open once the handshake has completed
        return;
    }
    enter(phase::open);
    opened(server);
}

void connection::opened(bool server) {
    if (server) {
        on_open();
    } else {
        on_connected();
    }
    if (close_when_open_ && phase_ == phase::open) {
        close_when_open_ = false;
        enter(phase::closing);
        leave_for_loop();
    }
}

void connection::abandon() {
    if (phase_ != phase::unstarted) return;
    reported_ = true;  // nothing began, so nothing ends for the protocol
    end(close_reason::local, 0, false);
}

void connection::close_for(close_reason reason, int error) {
    scope s(*this);
    end(reason, error, true);
    s.done();
}

// Every end comes here; nothing of the phases before it is left standing.
void connection::end(close_reason reason, int error, bool close_descriptor) {
    if (phase_ == phase::ended) return;
    enter(phase::ended);
    reason_ = reason;
    error_ = error;
    if (!reported_) ++loop_.counters().closed[static_cast<std::size_t>(reason)];  // abandoned: nothing began
    drop_lookup();
    close_attempts(nullptr);
    if (client_ != nullptr) client_->next_attempt = time_point::max();
    throttled_ = false;
    waiting_for_room_ = false;
    drain_due_ = false;
    peer_end_due_ = false;
    all_sent_asked_ = false;
    if (seldom_ != nullptr) seldom_->all_sent_check = time_point::max();
    if (close_descriptor && descriptor_open_) {
        descriptor_closed();
        // Set here, the module closed it past us: its number may be another's by now.
        if (!closed) {
            loop_.closing(*this);
            close();
        }
    }
    if (driver_ != nullptr) loop_.set_pending(*this, false);
    tell_watcher();
    loop_.ending(*this, *this);
    leave_for_loop();  // the report comes when the callbacks have returned
}

void connection::descriptor_closed() {
    descriptor_open_ = false;
    if (!budgeted_) return;
    budgeted_ = false;
    loop_.descriptors().give_back();
}

void connection::tell_watcher() {
    const end_watcher* w = watcher_;
    watcher_ = nullptr;
    if (w != nullptr && w->ended != nullptr) w->ended(w->owner, *this);
}

void connection::report_end() {
    reported_ = true;
    on_closed(reason_, error_);
}

// ---- the loop's side ----

void connection::run_deferred() {
    loop_.touch(*this);
    settle();
}

void connection::run_pending() {
    if (driver_ == nullptr || phase_ == phase::ended) return;
    scope s(*this);
    driver_->take_held_input(*this);
    s.done();
}

void connection::note_buffered_input() {
    loop_.set_pending(*this, phase_ == phase::open && taking_input() && driver_->holds_input());
}

void connection::input_freed() { note_buffered_input(); }

// ---- output ----

bool connection::write(const char* data, std::size_t n) {
    if (!accepts_output() || n > out_.room()) return false;
    const bool was_empty = out_.empty();
    if (n != 0) {
        std::memcpy(out_.space(), data, n);
        out_.commit(n);
    }
    note_output(was_empty && n != 0);
    return true;
}

void connection::commit_output(std::size_t n) {
    if (!accepts_output()) {
        out_.commit(0);  // gives back a block output_space took for an empty queue
        return;
    }
    const bool was_empty = out_.empty();
    out_.commit(n);
    note_output(was_empty && n != 0);
}

bool connection::write_input(std::size_t n) {
    if (n > in_.size()) n = in_.size();
    if (n == 0 || n != in_.size() || !out_.empty() || in_.capacity() != out_.capacity() ||
        !accepts_output()) {
        if (!write(in_.data(), n)) return false;
        consume(n);
        return true;
    }
    std::swap(in_, out_);
    note_output(true);
    if (driver_ != nullptr) input_freed();  // the room may let the transport's held input in
    return true;
}

// One flush; notes when on_drained is owed: output that stood above the
// mark has fallen to it, or output the socket cut short has gone out. A
// small queue still cut short is not news: the socket is still full.
inline bool connection::send_queued() {
    const std::size_t low = options_.low_watermark;
    const bool was_above = out_.size() > low;
    const bool was_cut = waiting_for_room_;
    waiting_for_room_ = false;
    if (driver_ != nullptr) {
        if (!driver_->flush(*this)) return false;
    } else {
        while (!out_.empty()) {
            const std::size_t size = out_.size() < INT_MAX ? out_.size() : INT_MAX;
            const int n = send(out_.data(), static_cast<unsigned int>(size), MSG_NOSIGNAL);
            if (n < 0 || phase_ == phase::ended) return false;  // the hooks have run: it has ended
            if (n > 0) sent(static_cast<std::size_t>(n));
            if (write_blocked) {
                output_waits();
                break;
            }
        }
    }
    if (!drain_told_ && out_.size() <= low && (was_above || (was_cut && !waiting_for_room_)))
        drain_due_ = true;
    return true;
}

// Sends now; on_drained, which would run inside the caller's write, waits
// for the loop. A failed send ends the connection and reports at once, as
// close_now does outside every callback.
void connection::flush_outside_callbacks() {
    if (!send_queued()) {
        scope s(*this);  // the end was left for the loop: this is the outermost call
        s.done();
        return;
    }
    if (drain_due_ || peer_end_due_) {
        loop_.defer(*this);  // its settle tells, then looks at the queue
        return;
    }
    after_output_change();
}

// Sends what is queued; when that brings the output down to the low
// watermark the protocol may queue more (on_drained), which goes out too.
void connection::settle() {
    while (moving_bytes()) {
        if (!send_queued()) break;
        if (drain_due_) {
            drain_due_ = false;
            if (phase_ == phase::open) {
                drain_told_ = true;  // once, until the queue fills above the mark or anew
                throttled_ = false;
                const std::size_t before = out_.size();
                on_drained();
                if (phase_ != phase::ended && out_.size() != before) continue;
            }
        }
        if (out_.empty() && phase_ == phase::open && !long_way_) {
            throttled_ = false;  // the common case, without a call
        } else if (phase_ != phase::ended) {
            if (peer_end_due_) {  // after what on_data wrote went out; what it writes goes next
                peer_end_due_ = false;
                if (phase_ == phase::open) {
                    on_peer_end();
                    continue;
                }
            }
            after_output_change();
        }
        break;
    }
    if (driver_ != nullptr && phase_ != phase::ended) note_buffered_input();
    if (phase_ == phase::ended && !reported_) report_end();
}

void connection::after_output_change() {
    if (out_.empty() && (driver_ == nullptr || !driver_->output_waits())) {
        throttled_ = false;
        if (all_sent_asked_) {  // looked at from the timer, never inside the caller's call
            seldom_->all_sent_check = loop_.now();
            arm(seldom_->all_sent_check);
        }
        if (peer_ended_ && (!half_close_ || our_end_ == our_end::shut || phase_ == phase::closing)) {
            if (driver_ != nullptr && our_end_ <= our_end::asked) driver_->answer_goodbye();
            end(close_reason::end_of_stream, 0, true);
        } else if (phase_ == phase::closing) {
            begin_linger();
        } else if (our_end_ == our_end::asked) {
            end_our_side();  // and the end, if the peer's side has ended too
        }
        return;
    }
    if (out_.size() > options_.high_watermark) {
        throttled_ = true;
    } else if (out_.size() <= options_.low_watermark) {
        throttled_ = false;
    }
    if (options_.write_timeout.count() > 0) arm(saturated_sum(last_send_, options_.write_timeout));
}

// Our queue is empty and the transport holds none of it either.
bool connection::output_gone() const {
    return out_.empty() && (driver_ == nullptr || driver_->layer()->held_output() == 0);
}

void connection::notify_when_all_sent() {
    if (phase_ == phase::ended) return;
    seldom_state& s = seldom();
    all_sent_asked_ = true;
    long_way_ = true;
    s.all_sent_wait = all_sent_first_look;
    if (output_gone() && moving_bytes()) {
        s.all_sent_check = loop_.now();
        arm(s.all_sent_check);
    }
}

void connection::check_all_sent(time_point now) {
    seldom_state& s = *seldom_;
    s.all_sent_check = time_point::max();
    if (!output_gone() || !moving_bytes()) return;            // looked at again once the queue is empty
    int unsent = 0;                                           // unsent and unacknowledged bytes
    if (::ioctl(fileno, SIOCOUTQ, &unsent) != 0) unsent = 0;  // not a socket that keeps count
    if (unsent == 0) {
        all_sent_asked_ = false;
        kernel_may_queue_ = false;
        on_all_sent();
        return;
    }
    // The peer has not acknowledged it all: look again, less often each time.
    s.all_sent_check = now + s.all_sent_wait;
    s.all_sent_wait = std::min(s.all_sent_wait * 2, all_sent_slowest_look);
    arm(s.all_sent_check);
}

std::string connection::peer_endpoint() const {
    return descriptor_open_ ? sockdispatch::peer_endpoint(fileno) : "?";
}

std::string connection::local_endpoint() const {
    return descriptor_open_ ? sockdispatch::local_endpoint(fileno) : "?";
}

bool connection::peer_credentials(pid_t& pid, uid_t& uid, gid_t& gid) const {
    if (!descriptor_open_) return false;
    // Other sockets answer SO_PEERCRED too, with nobody's credentials.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fileno, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX)
        return false;
    ucred peer{};
    length = sizeof peer;
    if (::getsockopt(fileno, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    pid = peer.pid;
    uid = peer.uid;
    gid = peer.gid;
    return true;
}

// ---- closing ----

void connection::close_after_send() {
    if (phase_ == phase::closing || phase_ == phase::lingering || phase_ == phase::ended) return;
    if (phase_ != phase::open && phase_ != phase::unstarted) {  // what was queued waits for the open
        close_when_open_ = true;
        return;
    }
    scope s(*this);
    if (phase_ != phase::open) {
        end(close_reason::local, 0, true);
    } else {
        enter(phase::closing);
        leave_for_loop();
    }
    s.done();
}

void connection::shutdown_write() {
    if (our_end_ != our_end::open || phase_ > phase::open) return;
    scope s(*this);
    our_end_ = our_end::asked;  // settle ends our side once the queue is empty
    long_way_ = true;
    if (moving_bytes()) leave_for_loop();
    s.done();
}

void connection::end_our_side() {
    our_end_ = our_end::goodbye;
    if (driver_ == nullptr || driver_->send_goodbye(*this)) shut_write_side();
}

void connection::begin_linger() {
    enter(phase::lingering);
    in_.clear();
    if (driver_ == nullptr || driver_->send_goodbye(*this)) shut_write_side();
}

void connection::shut_write_side() {
    if (phase_ == phase::ended) return;
    if (phase_ != phase::lingering) {  // shutdown_write: reading goes on
        if (::shutdown(fileno, SHUT_WR) != 0) {
            const int err = errno;  // the peer is gone already
            end(err == ENOTCONN ? close_reason::reset : close_reason::failed, err, true);
            return;
        }
        our_end_ = our_end::shut;
        rearm();  // a goodbye's wait for room is over
        if (peer_ended_ && !peer_end_due_) end(close_reason::end_of_stream, 0, true);  // else once told
        return;
    }
    if (::shutdown(fileno, SHUT_WR) != 0) {  // the peer is gone already
        end(close_reason::local, 0, true);
        return;
    }
    phase_until_ = saturated_sum(loop_.now(), options_.linger);
    rearm();
    discard_input();
}

void connection::discard_input() {
    char sink[4096];
    for (int i = 0; i < discard_reads && phase_ != phase::ended && !closed; ++i) {
        // At the end of stream handle_close closes; on a failure the module does.
        if (recv(sink, sizeof sink, 0) <= 0) break;
    }
}

// ---- the module's hooks ----

bool connection::readable() {
    if (closed) return false;
    if (phase_ == phase::lingering) return true;
    if (driver_ != nullptr) return phase_ != phase::ended && driver_->wants_read(*this);
    return taking_input();
}

bool connection::writable() {
    if (closed || phase_ == phase::ended) return false;
    if (phase_ == phase::connecting) return true;
    if (driver_ != nullptr) return driver_->wants_write(*this);
    return !out_.empty();
}

void connection::handle_connect() {
    if (phase_ != phase::connecting) return;
    scope s(*this);
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fileno, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) {
        end(connect_failure(err), err, true);
    } else {
        begin(false);
    }
    s.done();
}

void connection::handle_read() {
    if (closed || phase_ == phase::ended) return;  // events of this pass still come after a close
    scope s(*this);
    if (phase_ == phase::lingering && (driver_ == nullptr || !driver_->goodbye_waits_for_input())) {
        discard_input();
    } else if (driver_ != nullptr) {
        driver_->readable(*this);
    } else if (in_.room() > 0) {  // a read of 0 bytes would look like an end of stream
        const int n = recv(in_.space(), static_cast<unsigned int>(in_.room()), 0);
        if (n > 0) {
            received(static_cast<std::size_t>(n));
        } else {
            in_.commit(0);  // an empty queue gives back the block the read took
        }
        // 0: nothing yet, or the end of stream (handle_close ran); -1: failed (the hooks ran)
    }
    s.done();
}

void connection::handle_write() {
    if (closed || phase_ == phase::ended || phase_ == phase::connecting) return;
    scope s(*this);
    if (driver_ != nullptr) driver_->writable(*this);
    s.done();  // the plain output goes here
}

void connection::handle_error(int) {
    // errno is the failed call's; handle_close follows, then the module closes.
    const int err = errno;
    if (phase_ != phase::ended) error_ = err;  // an end's own errno stays
    failing_ = true;
}

void connection::handle_close() {
    if (failing_) {
        failing_ = false;
        const int err = error_;
        descriptor_closed();  // the module closes it as soon as this returns
        loop_.closing(*this);
        close_reason reason = peer_reset(err) ? close_reason::reset : close_reason::failed;
        if (phase_ == phase::connecting) reason = connect_failure(err);
        end(reason, err, false);
        return;
    }
    // The peer's end of stream: `closed` is set and the descriptor still open.
    if (half_close_ && phase_ == phase::open) {
        closed = false;  // ours to close, once our side has ended too
        peer_ended_ = true;
        long_way_ = true;
        peer_end_due_ = true;  // told when this callback settles, after its last on_data
        leave_for_loop();
        return;
    }
    if (phase_ == phase::lingering || out_.empty()) {
        closed = false;  // ours to close
        end(phase_ == phase::lingering ? close_reason::local : close_reason::end_of_stream, 0, true);
        return;
    }
    // Only the peer's side has ended: what is queued still goes out, and
    // the entry must not be swept before it has.
    closed = false;
    peer_ended_ = true;
    long_way_ = true;
}

// ---- through a transport ----

void connection::end_by(const transport_result& r) {
    switch (r.status) {
        case transport_status::closed:
            if (phase_ == phase::handshaking) break;
            if (half_close_ && phase_ == phase::open) {  // as the plain end of stream
                peer_ended_ = true;
                long_way_ = true;
                peer_end_due_ = true;
                loop_.defer(*this);  // its own settle too: a send may have met it, and that settle stops
                return;
            }
            if (output_gone()) {
                driver_->answer_goodbye();
                end(close_reason::end_of_stream, 0, true);
            } else {
                peer_ended_ = true;  // what is queued or held still goes out
                long_way_ = true;
            }
            return;
        case transport_status::truncated:
            if (phase_ == phase::handshaking) break;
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

// ---- timeouts ----
// One table: each phase's timeouts, in the order they are tried; the
// earliest is armed, and the first that has passed fires.

std::size_t connection::due_checks(due_check* out) const {
    switch (phase_) {
        case phase::resolving:
            out[0] = {client_->resolve_until, close_reason::resolve_failed, false};
            return 1;
        case phase::connecting:
            out[0] = {saturated_sum(client_->connect_started, client_->connect_timeout),
                      close_reason::connect_timeout, false};
            return 1;
        case phase::handshaking:
            out[0] = {phase_until_, close_reason::handshake_timeout, false};
            return 1;
        case phase::lingering:
            out[0] = {phase_until_, close_reason::local, false};
            return 1;
        case phase::open:
        case phase::closing:
            break;
        case phase::unstarted:
        case phase::ended:
            return 0;
    }
    std::size_t n = 0;
    // A goodbye waits for room too, and so do records the transport holds.
    const bool queued =
        !out_.empty() || our_end_ == our_end::goodbye || (driver_ != nullptr && driver_->output_waits());
    if (options_.write_timeout.count() > 0 && queued)
        out[n++] = {saturated_sum(last_send_, options_.write_timeout), close_reason::write_timeout, true};
    if (options_.read_timeout.count() > 0 && !queued && phase_ == phase::open && !peer_ended_)
        out[n++] = {saturated_sum(last_activity(), options_.read_timeout), close_reason::read_timeout, true};
    if (options_.idle_timeout.count() > 0)
        out[n++] = {saturated_sum(last_activity(), options_.idle_timeout), close_reason::idle_timeout, true};
    if (deadline_ != time_point::max()) out[n++] = {deadline_, close_reason::deadline, true};
    if (draining_ && activity_ == activity::idle && phase_ == phase::open)
        out[n++] = {std::max(last_activity(), seldom_->drain_began) + seldom_->drain_quiet,
                    close_reason::local, false, true};
    return n;
}

time_point connection::next_timeout() const {
    due_check checks[max_due_checks];
    const std::size_t n = due_checks(checks);
    time_point due = all_sent_asked_ ? seldom_->all_sent_check : time_point::max();
    if (client_ != nullptr) due = std::min(due, client_->next_attempt);
    for (std::size_t i = 0; i < n; ++i) due = std::min(due, checks[i].due);
    return due;
}

void connection::check_timeouts() {
    if (phase_ == phase::ended) return;
    scope s(*this);
    if (closed && !registered(*this)) {  // closed past us with the module's close, and swept
        end(close_reason::local, 0, true);
        s.done();
        return;
    }
    const time_point now = loop_.now();
    free_attempts(false);
    if (all_sent_asked_ && now >= seldom_->all_sent_check) check_all_sent(now);
    due_check checks[max_due_checks];
    const std::size_t n = due_checks(checks);
    for (std::size_t i = 0; i < n && phase_ != phase::ended; ++i) {
        const due_check& c = checks[i];
        if (now < c.due) continue;
        if (c.drains) {
            close_after_send();
        } else if (!c.asks_protocol) {
            if (c.reason == close_reason::resolve_failed) client_->resolve_error = "name lookup timed out";
            end(c.reason, c.reason == close_reason::local ? 0 : ETIMEDOUT, true);
        } else {
            if (c.reason == close_reason::deadline) deadline_ = time_point::max();  // it fires once
            expire(c.reason, now);
        }
        break;
    }
    if (phase_ == phase::connecting && now >= client_->next_attempt)
        launch_attempt();  // the head start is over
    if (phase_ != phase::ended) rearm();
    s.done();
}

void connection::expire(close_reason kind, time_point now) {
    if (!on_timeout(kind)) {
        end(kind, 0, true);
        return;
    }
    // The protocol dealt with it: the clocks start over, also for a close
    // after send it began just now (its output still waits for the peer).
    if ((phase_ == phase::open || phase_ == phase::closing) && kind != close_reason::deadline) {
        last_read_ = now;
        last_send_ = now;
    }
}

void connection::set_idle_timeout(nanoseconds t) {
    options_.idle_timeout = t;
    if (is_open()) arm(next_timeout());
}

void connection::set_read_timeout(nanoseconds t) {
    options_.read_timeout = t;
    if (is_open()) arm(next_timeout());
}

void connection::set_write_timeout(nanoseconds t) {
    options_.write_timeout = t;
    if (is_open()) arm(next_timeout());
}

void connection::set_handshake_timeout(nanoseconds t) {
    options_.handshake_timeout = t;
    if (phase_ == phase::handshaking) {
        phase_until_ = saturated_sum(loop_.now(), handshake_bound(t));
        rearm();
    }
}

void connection::set_deadline(time_point when) {
    deadline_ = when;
    if (is_open()) arm(when);
}

// Lazy: a timer due earlier than needed only looks and re-arms.
void connection::arm(time_point due) {
    if (due == time_point::max()) return;
    if (!timer_.pending() || due < timer_.due()) timer_.start_at(due);
}

void connection::rearm() {
    const time_point due = next_timeout();
    if (due == time_point::max()) {
        timer_.cancel();
    } else {
        timer_.start_at(due);
    }
}

// ---- a graceful stop ----

void connection::drain(nanoseconds quiet) {
    if (draining_ || phase_ == phase::ended) return;
    seldom_state& s = seldom();
    draining_ = true;
    s.drain_quiet = quiet;
    s.drain_began = loop_.now();
    if (is_open()) arm(next_timeout());
}

void connection::drain_mark_changed() {
    if (is_open()) arm(next_timeout());
}

bool connection::more_input_waiting() const {
    if (driver_ != nullptr && driver_->holds_input()) return true;
    if (!descriptor_open_) return false;
    int unread = 0;
    if (::ioctl(fileno, FIONREAD, &unread) != 0) return false;
    return unread > 0;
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
    return !heard_from_ && phase_ != phase::ended && loop_.now() - opened_ < options_.stall_after;
}

activity connection::eviction_class() {
    if (phase_ == phase::ended) return activity::idle;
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
