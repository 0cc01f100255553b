// The HTTP/1.1 server as it was written by hand on `dispatcher`, before the
// host layer: kept as the baseline that sockdispatch-http on the layer is
// measured against (bench/run layer). It answers every request with
// "Hello, World!", for load tools such as wrk.
//
//   handwritten_http [--port N] [--bind ADDR]
//
// Keep-alive and pipelining: the requests a read brings are parsed from a
// buffer, several at a time, and answered in order. "Connection: close" (or
// HTTP/1.0 without keep-alive) closes the connection after its answer.
// Prints "listening on ADDR:PORT" once ready and runs until SIGINT or SIGTERM.
// Built as handwritten_http_fixed it copies fixed answers instead of
// formatting each (HANDWRITTEN_FIXED_ANSWERS).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "handwritten_host.h"
#include "sockdispatch/dispatcher.h"

namespace {

using handwritten::byte_queue;

// A request head larger than this is refused.
constexpr std::size_t max_request_head = 8 * 1024;
constexpr std::size_t out_capacity = 64 * 1024;
// No answer is longer: below this much room, parsing waits for the queue to drain.
constexpr std::size_t max_answer = 256;

constexpr std::string_view body = "Hello, World!";

#ifdef HANDWRITTEN_FIXED_ANSWERS
#define HELLO_HEAD \
    "HTTP/1.1 200 OK\r\nServer: sockdispatch\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
constexpr std::string_view hello_keep_alive = HELLO_HEAD "\r\nHello, World!";
constexpr std::string_view hello_close = HELLO_HEAD "Connection: close\r\n\r\nHello, World!";
constexpr std::string_view hello_http10 = HELLO_HEAD "Connection: keep-alive\r\n\r\nHello, World!";
#undef HELLO_HEAD
#endif

struct http_stats {
    unsigned long connections = 0;
    unsigned long long requests = 0;
};

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True if the comma-separated list holds the token (case-insensitive).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (equal_nocase(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

struct request {
    bool valid = false;
    bool head = false;    // HEAD: the answer has no body
    bool http10 = false;  // HTTP/1.0: closes unless asked to keep alive
    bool keep_alive = true;
    bool chunked = false;  // a chunked body, which this server does not read
    unsigned long content_length = 0;
};

// `text` is the head without its blank line: request line and header lines,
// each ending in CRLF.
request parse_head(std::string_view text) {
    request r;
    std::size_t eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return r;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view version = line.substr(sp2 + 1);
    if (version == "HTTP/1.0") {
        r.http10 = true;
    } else if (version != "HTTP/1.1") {
        return r;
    }
    r.head = method == "HEAD";
    bool asked_close = false;
    bool asked_keep_alive = false;
    while (eol != std::string_view::npos && eol + 2 < text.size()) {
        text.remove_prefix(eol + 2);
        eol = text.find("\r\n");
        const std::string_view header = text.substr(0, eol);
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) return r;
        const std::string_view name = header.substr(0, colon);
        const std::string_view value = trim(header.substr(colon + 1));
        if (equal_nocase(name, "connection")) {
            asked_close = asked_close || has_token(value, "close");
            asked_keep_alive = asked_keep_alive || has_token(value, "keep-alive");
        } else if (equal_nocase(name, "content-length")) {
            char* end = nullptr;
            const std::string digits(value);
            errno = 0;
            r.content_length = std::strtoul(digits.c_str(), &end, 10);
            if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || *end != '\0' ||
                errno != 0)
                return r;
        } else if (equal_nocase(name, "transfer-encoding")) {
            r.chunked = true;
        }
    }
    r.keep_alive = !asked_close && (!r.http10 || asked_keep_alive);
    r.valid = true;
    return r;
}

class http_connection : public dispatcher {
public:
    http_connection(int fd, http_stats& stats) : in_(max_request_head), out_(out_capacity), stats_(stats) {
        set_fileno(fd, true);
        set_blocking(false);
        ++stats_.connections;
    }

    // Read only once every answer so far has gone out: a client that sends
    // without reading stops us reading instead of filling our queues, and an
    // end of stream is only seen with nothing left to answer.
    bool readable() override { return !closed && !closing_ && out_.empty() && in_.room() > 0; }
    bool writable() override { return !closed && !out_.empty(); }

    void handle_read() override {
        if (closed || in_.room() == 0) return;  // a read of 0 bytes would look like an end of stream
        const int n = recv(in_.space(), static_cast<unsigned int>(in_.room()), 0);
        if (n <= 0) return;
        in_.commit(static_cast<std::size_t>(n));
        answer_and_send();
    }

    void handle_write() override {
        if (closed) return;
        answer_and_send();
    }

    void handle_close() override {
        if (closed) close();  // end of stream: the descriptor is still ours to close
    }

    void handle_error(int) override {
        const int err = errno;
        if (!handwritten::peer_went_away(err))
            std::fprintf(stderr, "http: fd %d: %s\n", fileno, std::strerror(err));
    }

private:
    // Answers the complete requests in the buffer while the answers fit,
    // sends what it can, and closes once a last answer has gone out. Called
    // again from handle_write, so requests left waiting for room go on.
    void answer_and_send() {
        for (;;) {
            answer_requests();
            if (!handwritten::flush(*this, out_)) return;  // failed: the module has closed the channel
            if (!out_.empty()) return;                     // the rest when the socket is writable again
            if (closing_) {
                close_after_discarding();
                return;
            }
            if (!has_complete_request()) return;
        }
    }

    // Closing a socket with unread bytes makes the system send a reset, which
    // can destroy the last answer before the client has read it; so what the
    // client has sent already is read and thrown away first.
    void close_after_discarding() {
        char sink[4096];
        for (int i = 0; i < 16 && !closed; ++i) {
            if (recv(sink, sizeof sink, 0) <= 0) break;  // at an end of stream handle_close closes
        }
        if (!closed) close();
    }

    bool has_complete_request() const {
        return std::string_view(in_.data(), in_.size()).find("\r\n\r\n") != std::string_view::npos;
    }

    void answer_requests() {
        while (!closing_ && out_.room() >= max_answer) {
            if (body_left_ > 0) {  // the body of the last request, unread and unwanted
                const std::size_t skip = body_left_ < in_.size() ? body_left_ : in_.size();
                in_.consume(skip);
                body_left_ -= skip;
                if (body_left_ > 0) return;
            }
            // Empty lines between requests are allowed, and some clients send one after a body.
            while (in_.size() >= 2 && in_.data()[0] == '\r' && in_.data()[1] == '\n') in_.consume(2);
            const std::string_view buffered(in_.data(), in_.size());
            const std::size_t end = buffered.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                if (in_.room() == 0) queue_error("431 Request Header Fields Too Large");
                return;
            }
            const request r = parse_head(buffered.substr(0, end + 2));
            in_.consume(end + 4);
            if (!r.valid) {
                queue_error("400 Bad Request");
            } else if (r.chunked) {
                queue_error("501 Not Implemented");
            } else {
                body_left_ = r.content_length;
                queue_answer(r);
            }
        }
    }

    void queue_answer(const request& r) {
#ifdef HANDWRITTEN_FIXED_ANSWERS
        // The same bytes, copied from answers written out once as the layer's
        // example does, so that the two servers differ by the layer alone.
        const std::string_view full = !r.keep_alive ? hello_close
                                      : r.http10    ? hello_http10
                                                    : hello_keep_alive;
        const std::string_view answer = r.head ? full.substr(0, full.size() - body.size()) : full;
        std::memcpy(out_.space(), answer.data(), answer.size());
        out_.commit(answer.size());
#else
        const char* connection = !r.keep_alive ? "Connection: close\r\n"
                                 : r.http10    ? "Connection: keep-alive\r\n"
                                               : "";
        char* p = out_.space();
        const int n =
            std::snprintf(p, out_.room(),
                          "HTTP/1.1 200 OK\r\nServer: sockdispatch\r\nContent-Type: text/plain\r\n"
                          "Content-Length: %zu\r\n%s\r\n%.*s",
                          body.size(), connection, r.head ? 0 : static_cast<int>(body.size()), body.data());
        out_.commit(static_cast<std::size_t>(n));
#endif
        closing_ = !r.keep_alive;
        ++stats_.requests;
    }

    void queue_error(const char* status) {
        char* p = out_.space();
        const int n = std::snprintf(p, out_.room(),
                                    "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
        out_.commit(static_cast<std::size_t>(n));
        closing_ = true;
    }

    byte_queue in_;
    byte_queue out_;
    unsigned long body_left_ = 0;
    bool closing_ = false;  // the last answer is queued: close once it is out
    http_stats& stats_;
};

}  // namespace

int main(int argc, char** argv) {
    handwritten::server_options options;
    options.port = 8080;
    if (!handwritten::parse_server_options(argc, argv, "handwritten_http", options)) return 2;

    handwritten::install_signal_handlers();
    http_stats stats;
    handwritten::channel_pool connections;
    handwritten::listener server([&](int fd) { connections.add<http_connection>(fd, stats); });
    std::string error;
    if (!server.open(options.host, options.port, error)) {
        std::fprintf(stderr, "handwritten_http: %s\n", error.c_str());
        dispatcher::delete_closed_channels();
        return 1;
    }
    std::printf("handwritten_http: listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);

    handwritten::run_until_stopped([&] { connections.free_swept(); });
    server.close();
    connections.close_all();
    dispatcher::delete_closed_channels();
    connections.free_swept();
    std::fprintf(stderr, "handwritten_http: %lu connections, %llu requests\n", stats.connections,
                 stats.requests);
    return 0;
}
