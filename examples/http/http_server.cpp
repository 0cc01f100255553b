#include "http/http_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "http/http_answers.h"
#include "http/http_parser.h"

namespace examples {

namespace {

namespace http = examples::http;
using sockdispatch::activity;
using sockdispatch::close_reason;

constexpr std::string_view request_timeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// With `secure` (over TLS), the answers that carry Strict-Transport-Security.
template <bool secure>
class http_connection : public sockdispatch::connection {
public:
    http_connection(sockdispatch::event_loop& loop, const sockdispatch::connection_options& options,
                    http_shared& shared)
        : connection(loop, options), shared_(shared) {}

protected:
    void on_open() override { ++shared_.stats.connections; }
    void on_data() override { answer_requests(); }
    void on_drained() override { answer_requests(); }
    bool on_timeout(close_reason kind) override;
    void on_closed(close_reason reason, int error) override;

private:
    enum class phase { between, head, body };

    void answer_requests();
    void begin(phase p);

    http_shared& shared_;
    unsigned long body_left_ = 0;
    phase phase_ = phase::between;
    bool body_moved_ = false;  // body bytes consumed since the last deadline check
    bool answered_ = false;
    // The answers are written in place: parsing waits for this much room.
    static constexpr std::size_t answer_room = http::answer_set<secure>::room;
};

// Answers the complete requests in the input while the answers fit, each
// written in place into the output queue; called again when the output
// drains, so requests left waiting for room go on.
template <bool secure>
void http_connection<secure>::answer_requests() {
    if (!is_open() || is_closing()) return;
    const std::string_view in = input();
    const char* at = in.data();
    const char* const in_end = at + in.size();
    char* const out = output_space();
    const std::size_t room = output_room();
    char* o = out;
    // Kept in locals while the loop runs, stored once after it.
    unsigned long body_left = body_left_;
    std::size_t body_seen = 0;
    unsigned long served = 0;
    bool closing = false;
    const bool draining = this->draining();
    while (room - static_cast<std::size_t>(o - out) >= answer_room) {
        if (body_left > 0) {  // the body of the last request, unread and unwanted
            const auto left = static_cast<std::size_t>(in_end - at);
            const std::size_t skip = body_left < left ? body_left : left;
            at += skip;
            body_left -= skip;
            body_seen += skip;
            if (body_left > 0) break;
        }
        if (at == in_end) break;
        http::request_head r = http::parse_request_head(at, static_cast<std::size_t>(in_end - at));
        if (r.status == http::head_status::incomplete) break;
        // Stopping: the last request that came is answered with a close.
        // Pipelined ones behind it, here or unread in the socket, go on.
        if (__builtin_expect(draining, 0) && r.keep_alive &&
            static_cast<std::size_t>(in_end - at) <= r.length + r.content_length && !more_input_waiting())
            r.keep_alive = false;
        o += http::write_answer<secure>(r, o);
        at += r.length;
        closing = http::closes_after(r);
        if (http::served(r)) {
            body_left = r.content_length;
            ++served;
        }
        if (closing) break;
    }
    const auto used = static_cast<std::size_t>(at - in.data());
    const auto written = static_cast<std::size_t>(o - out);
    body_left_ = body_left;
    if (body_seen > 0) body_moved_ = true;
    if (served > 0) answered_ = true;
    shared_.stats.requests += served;
    commit_output(written);
    consume(used);
    if (closing) {
        close_after_send();
    } else if (body_left_ > 0) {
        begin(phase::body);
    } else if (input().empty()) {
        begin(phase::between);
    } else if (room - written >= answer_room) {  // a head under way, not one waiting for room
        begin(phase::head);
    }
}

// Entering a phase starts its clock; staying in one does not.
template <bool secure>
void http_connection<secure>::begin(phase p) {
    if (p == phase_) return;
    phase_ = p;
    if (p == phase::between) {
        clear_deadline();
        set_activity(activity::idle);
        return;
    }
    set_activity(activity::partial);
    body_moved_ = false;
    set_deadline(loop().now() + shared_.header_timeout);
}

template <bool secure>
bool http_connection<secure>::on_timeout(close_reason kind) {
    if (kind != close_reason::deadline) {
        ++shared_.stats.timed_out;
        return false;
    }
    if (phase_ == phase::body && body_moved_) {  // still arriving: another round
        body_moved_ = false;
        set_deadline(loop().now() + shared_.header_timeout);
        return true;
    }
    ++shared_.stats.timed_out;
    if (phase_ == phase::head && !answered_) {
        write(request_timeout);
        close_after_send();
        return true;
    }
    return false;
}

template <bool secure>
void http_connection<secure>::on_closed(close_reason reason, int error) {
    if (reason == close_reason::failed)
        std::fprintf(stderr, "http: fd %d: %s\n", fileno, std::strerror(error));
}

sockdispatch::connection_options connection_options_for(const http_settings& settings) {
    sockdispatch::connection_options o;
    o.input_capacity = http::max_head;
    // Answers are queued while this has room for one more, so it bounds
    // what a connection that does not read holds: 1008 of them once held
    // 67 MB with 64 KiB.
    o.output_capacity = 32 * 1024;
    o.high_watermark = 16 * 1024;
    o.low_watermark = 4 * 1024;
    o.idle_timeout = settings.idle_timeout;
    o.write_timeout = settings.send_timeout;
    o.send_buffer = 32 * 1024;
    return o;
}

sockdispatch::listener_options listener_options_for(const http_settings& settings) {
    sockdispatch::listener_options o;
    o.max_connections = settings.max_connections;
    o.reuse_port = settings.reuse_port;
    return o;
}

}  // namespace

http_server::http_server(
    sockdispatch::event_loop& loop, const http_settings& settings,
    const std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)>& wrap)
    : shared_{{}, settings.header_timeout},
      listener_(
          loop,
          [&] {
              sockdispatch::listener::factory make = [&loop, secure = settings.strict_transport_security,
                                                      &shared = shared_,
                                                      options = connection_options_for(settings)] {
                  if (secure)
                      return std::unique_ptr<sockdispatch::connection>(
                          std::make_unique<http_connection<true>>(loop, options, shared));
                  return std::unique_ptr<sockdispatch::connection>(
                      std::make_unique<http_connection<false>>(loop, options, shared));
              };
              return wrap ? wrap(std::move(make)) : make;
          }(),
          listener_options_for(settings)) {}

void http_server::stop() {
    listener_.stop_listening();
    listener_.close_connections();
}

}  // namespace examples
