// An echo server: every byte a client sends comes back to it. Used by
// sockdispatch-echo and, in the same process as its clients, by the demo.
#ifndef SOCKDISPATCH_EXAMPLES_ECHO_SERVER_H
#define SOCKDISPATCH_EXAMPLES_ECHO_SERVER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sockdispatch/host.h"

namespace examples {

struct echo_stats {
    unsigned long connections = 0;
    unsigned long long bytes = 0;
    unsigned long partial_writes = 0;
};

struct echo_settings {
    sockdispatch::nanoseconds idle_timeout{0};  // 0: never
    std::size_t max_connections = 0;            // 0: what fits under the descriptor limit
};

// One accepted client. What it reads goes to its output as room allows;
// the rest waits in its input, which stops the reading once full, so a
// client that never reads cannot make it hold more than its two queues.
class echo_connection : public sockdispatch::connection {
public:
    echo_connection(sockdispatch::event_loop& loop, const sockdispatch::connection_options& options,
                    echo_stats& stats)
        : connection(loop, options), stats_(stats) {}

protected:
    void on_open() override { ++stats_.connections; }
    void on_data() override { echo(); }
    void on_drained() override { echo(); }
    void on_closed(sockdispatch::close_reason reason, int error) override;

private:
    void echo();

    echo_stats& stats_;
};

class echo_server {
public:
    // `wrap` may put the connections over TLS; by default they stay as they are.
    echo_server(
        sockdispatch::event_loop& loop, const echo_settings& settings = {}, bool reuse_port = false,
        const std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)>& wrap = {});
    echo_server(const echo_server&) = delete;
    echo_server& operator=(const echo_server&) = delete;

    bool start(const char* host, int port, std::string& error) { return listener_.open(host, port, error); }
    bool start_unix(const std::string& path, std::string& error) { return listener_.open_unix(path, error); }
    // Sockets already listening (handed over, or the supervisor's).
    bool adopt(const std::vector<int>& fds, std::string& error) { return listener_.adopt(fds, error); }
    std::string endpoint() const { return listener_.endpoint(); }
    int port() const { return listener_.port(); }
    // Closes the listener and every connection.
    void stop();
    // A graceful stop: each connection's echo goes out before it closes,
    // once it has been quiet; how many were left at the timeout and closed.
    std::size_t drain(const sockdispatch::drain_options& options) { return listener_.drain(options); }

    std::size_t open_connections() const { return listener_.connections(); }
    std::size_t max_connections() const { return listener_.max_connections(); }
    const echo_stats& stats() const { return stats_; }
    const sockdispatch::listener_stats& listener_stats() const { return listener_.stats(); }

private:
    echo_stats stats_;
    sockdispatch::listener listener_;
};

}  // namespace examples

#endif
