#include "http/http_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/request_head.h"

namespace examples {

namespace {

using sockdispatch::activity;
using sockdispatch::close_reason;

// A request head larger than this is refused.
constexpr std::size_t max_request_head = 8 * 1024;
// No answer is longer: below this much room, parsing waits for the queue to drain.
constexpr std::size_t max_answer = 256;

// The answers never change: they are written out once, here.
#define HELLO_HEAD \
    "HTTP/1.1 200 OK\r\nServer: sockdispatch\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
constexpr std::string_view hello_keep_alive = HELLO_HEAD "\r\nHello, World!";
constexpr std::string_view hello_close = HELLO_HEAD "Connection: close\r\n\r\nHello, World!";
constexpr std::string_view hello_http10 = HELLO_HEAD "Connection: keep-alive\r\n\r\nHello, World!";
constexpr std::size_t body_size = 13;
#undef HELLO_HEAD

std::string_view answer_for(const request& r) {
    const std::string_view full = !r.keep_alive ? hello_close : r.http10 ? hello_http10 : hello_keep_alive;
    return r.head ? full.substr(0, full.size() - body_size) : full;
}

std::string_view error_answer(const char* status) {
    if (std::strcmp(status, "400") == 0)
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (std::strcmp(status, "408") == 0)
        return "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (std::strcmp(status, "431") == 0)
        return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
               "close\r\n\r\n";
    return "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

class http_connection : public sockdispatch::connection {
public:
    http_connection(sockdispatch::event_loop& loop, const sockdispatch::connection_options& options,
                    const http_settings& settings, http_stats& stats)
        : connection(loop, options), header_timeout_(settings.header_timeout), stats_(stats) {}

protected:
    void on_open() override { ++stats_.connections; }
    void on_data() override { answer_requests(); }
    void on_drained() override { answer_requests(); }
    bool on_timeout(close_reason kind) override;
    void on_closed(close_reason reason, int error) override;

private:
    enum class phase { between, head, body };

    void answer_requests();
    bool skip_body();
    void begin(phase p);
    void refuse(const char* status);

    sockdispatch::nanoseconds header_timeout_;
    http_stats& stats_;
    phase phase_ = phase::between;
    unsigned long body_left_ = 0;
    std::size_t body_seen_ = 0;  // body bytes consumed by the last deadline check
    unsigned long answered_ = 0;
};

// Answers the complete requests in the input while the answers fit; called
// again when the output drains, so requests left waiting for room go on.
void http_connection::answer_requests() {
    while (is_open() && !is_closing() && output_room() >= max_answer) {
        if (!skip_body()) return;
        // Empty lines between requests are allowed, and some clients send one after a body.
        std::string_view in = input();
        std::size_t blank = 0;
        while (in.size() - blank >= 2 && in[blank] == '\r' && in[blank + 1] == '\n') blank += 2;
        consume(blank);
        in = input();
        if (in.empty()) {
            begin(phase::between);
            return;
        }
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            if (in.size() >= max_request_head) {
                refuse("431");
            } else {
                begin(phase::head);
            }
            return;
        }
        const request r = parse_head(in.substr(0, end + 2));
        consume(end + 4);
        if (!r.valid) {
            refuse("400");
        } else if (r.chunked) {
            refuse("501");
        } else {
            write(answer_for(r));
            ++answered_;
            ++stats_.requests;
            body_left_ = r.content_length;
            begin(phase::between);
            if (!r.keep_alive) close_after_send();
        }
    }
}

// Drops the body of the last request as it arrives; false while some of it
// is still to come.
bool http_connection::skip_body() {
    if (body_left_ == 0) return true;
    const std::size_t buffered = input().size();
    const std::size_t skip = body_left_ < buffered ? body_left_ : buffered;
    consume(skip);
    body_left_ -= skip;
    body_seen_ += skip;
    if (body_left_ == 0) return true;
    begin(phase::body);
    return false;
}

// Entering a phase starts its clock; staying in one does not.
void http_connection::begin(phase p) {
    if (p == phase_) return;
    phase_ = p;
    if (p == phase::between) {
        clear_deadline();
        set_activity(activity::idle);
        return;
    }
    set_activity(activity::partial);
    body_seen_ = 0;
    set_deadline(loop().now() + header_timeout_);
}

void http_connection::refuse(const char* status) {
    write(error_answer(status));
    close_after_send();
}

bool http_connection::on_timeout(close_reason kind) {
    if (kind != close_reason::deadline) {
        ++stats_.timed_out;
        return false;
    }
    if (phase_ == phase::body && body_seen_ > 0) {  // still arriving: another round
        body_seen_ = 0;
        set_deadline(loop().now() + header_timeout_);
        return true;
    }
    ++stats_.timed_out;
    if (phase_ == phase::head && answered_ == 0) {
        write(error_answer("408"));
        close_after_send();
        return true;
    }
    return false;
}

void http_connection::on_closed(close_reason reason, int error) {
    if (reason == close_reason::failed)
        std::fprintf(stderr, "http: fd %d: %s\n", fileno, std::strerror(error));
}

sockdispatch::connection_options connection_options_for(const http_settings& settings) {
    sockdispatch::connection_options o;
    o.input_capacity = max_request_head;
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

http_server::http_server(sockdispatch::event_loop& loop, const http_settings& settings)
    : listener_(
          loop,
          [&loop, settings, &stats = stats_, options = connection_options_for(settings)] {
              return std::make_unique<http_connection>(loop, options, settings, stats);
          },
          listener_options_for(settings)) {}

void http_server::stop() {
    listener_.stop_listening();
    listener_.close_connections();
}

}  // namespace examples
