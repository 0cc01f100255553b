// sockdispatch-http: a minimal HTTP/1.1 server that answers every request
// with "Hello, World!", for load tools such as wrk.
//
//   sockdispatch-http [--port N] [--bind ADDR]
//
// Keep-alive and pipelining: the requests a read brings are parsed from a
// buffer, several at a time, and answered in order. "Connection: close" (or
// HTTP/1.0 without keep-alive) closes the connection after its answer.
// Prints "listening on ADDR:PORT" once ready and runs until SIGINT or SIGTERM.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/byte_queue.h"
#include "common/host.h"
#include "common/listener.h"
#include "http/http_answers.h"
#include "http/http_parser.h"
#include "sockdispatch/dispatcher.h"

namespace {

using examples::byte_queue;
namespace http = examples::http;

constexpr std::size_t out_capacity = 64 * 1024;

struct http_stats {
    unsigned long connections = 0;
    unsigned long long requests = 0;
};

class http_connection : public dispatcher {
public:
    http_connection(int fd, http_stats& stats) : in_(http::max_head), out_(out_capacity), stats_(stats) {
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
        if (!examples::peer_went_away(err))
            std::fprintf(stderr, "http: fd %d: %s\n", fileno, std::strerror(err));
    }

private:
    // Answers the complete requests in the buffer while the answers fit,
    // sends what it can, and closes once a last answer has gone out. Called
    // again from handle_write, so requests left waiting for room go on.
    void answer_and_send() {
        for (;;) {
            const bool more = answer_requests();
            if (!examples::flush(*this, out_)) return;  // failed: the module has closed the channel
            if (!out_.empty()) return;                  // the rest when the socket is writable again
            if (closing_) {
                close_after_discarding();
                return;
            }
            if (!more) return;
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

    // Answers the complete requests in the buffer while the answers fit.
    // True if it stopped for want of room, with requests perhaps left. The
    // queues are read and filled in place and settled once at the end.
    bool answer_requests() {
        const char* const in = in_.data();
        const std::size_t in_size = in_.size();
        std::size_t used = 0;
        char* const out = out_.space();
        const std::size_t room = out_.room();
        std::size_t written = 0;
        bool more = false;
        while (!closing_) {
            if (room - written < http::answer_room) {
                more = true;
                break;
            }
            if (body_left_ > 0) {  // the body of the last request, unread and unwanted
                const std::size_t skip = body_left_ < in_size - used ? body_left_ : in_size - used;
                used += skip;
                body_left_ -= skip;
                if (body_left_ > 0) break;
            }
            const http::request_head r = http::parse_request_head(in + used, in_size - used);
            if (r.status == http::head_status::incomplete) break;
            written += http::write_answer(r, out + written);
            used += r.length;
            closing_ = http::closes_after(r);
            if (http::served(r)) {
                body_left_ = r.content_length;
                ++stats_.requests;
            }
        }
        out_.commit(written);
        in_.consume(used);
        return more;
    }

    byte_queue in_;
    byte_queue out_;
    unsigned long body_left_ = 0;
    bool closing_ = false;  // the last answer is queued: close once it is out
    http_stats& stats_;
};

}  // namespace

int main(int argc, char** argv) {
    examples::server_options options;
    options.port = 8080;
    if (!examples::parse_server_options(argc, argv, "sockdispatch-http", options)) return 2;

    examples::install_signal_handlers();
    http_stats stats;
    examples::channel_pool connections;
    examples::listener server([&](int fd) { connections.add<http_connection>(fd, stats); });
    std::string error;
    if (!server.open(options.host, options.port, error)) {
        std::fprintf(stderr, "sockdispatch-http: %s\n", error.c_str());
        dispatcher::delete_closed_channels();
        return 1;
    }
    std::printf("sockdispatch-http: listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);

    examples::run_until_stopped([&] { connections.free_swept(); });
    server.close();
    connections.close_all();
    dispatcher::delete_closed_channels();
    connections.free_swept();
    std::fprintf(stderr, "sockdispatch-http: %lu connections, %llu requests\n", stats.connections,
                 stats.requests);
    return 0;
}
