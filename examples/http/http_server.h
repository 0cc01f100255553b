// A minimal HTTP/1.1 server that answers every request with "Hello,
// World!", with keep-alive and pipelining, and defaults that defend it
// against clients that are slow on purpose.
#ifndef SOCKDISPATCH_EXAMPLES_HTTP_SERVER_H
#define SOCKDISPATCH_EXAMPLES_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sockdispatch/host.h"

namespace examples {

struct http_stats {
    unsigned long connections = 0;
    unsigned long long requests = 0;
    unsigned long timed_out = 0;  // closed by the header, body, idle or send timeout
};

struct http_settings {
    // A request head must arrive whole within this time of its first byte
    // (or of the previous answer, for one already buffered behind it); a
    // body must make progress within it.
    sockdispatch::nanoseconds header_timeout{std::chrono::seconds(10)};
    // A keep-alive connection with no request under way.
    sockdispatch::nanoseconds idle_timeout{std::chrono::seconds(30)};
    // Answers queued and no progress.
    sockdispatch::nanoseconds send_timeout{std::chrono::seconds(10)};
    std::size_t max_connections = 0;  // 0: what fits under the descriptor limit
    bool reuse_port = false;
    // Answers tell the client to come back over HTTPS only: for a server over TLS.
    bool strict_transport_security = false;
};

// What an http_server's connections share, each through one reference
// rather than copies of its own: an idle connection costs that much less.
struct http_shared {
    http_stats stats;
    sockdispatch::nanoseconds header_timeout;
};

class http_server {
public:
    // `wrap` may put the connections over TLS; by default they stay as they are.
    http_server(
        sockdispatch::event_loop& loop, const http_settings& settings = {},
        const std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)>& wrap = {});
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    bool start(const char* host, int port, std::string& error) { return listener_.open(host, port, error); }
    bool start_unix(const std::string& path, std::string& error) { return listener_.open_unix(path, error); }
    // Sockets already listening (handed over, or the supervisor's).
    bool adopt(const std::vector<int>& fds, std::string& error) { return listener_.adopt(fds, error); }
    std::string endpoint() const { return listener_.endpoint(); }
    void stop();
    // A graceful stop: requests under way are answered, the last one with
    // Connection: close; idle keep-alive connections close once quiet. How
    // many were left at the timeout (or a second stop request) and closed.
    std::size_t drain(const sockdispatch::drain_options& options) { return listener_.drain(options); }

    const http_stats& stats() const { return shared_.stats; }
    const sockdispatch::listener_stats& listener_stats() const { return listener_.stats(); }
    bool draining() const { return listener_.draining(); }
    std::size_t max_connections() const { return listener_.max_connections(); }

private:
    http_shared shared_;
    sockdispatch::listener listener_;
};

}  // namespace examples

#endif
