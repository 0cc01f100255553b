// Pieces every example host needs around its dispatchers: owning them,
// sending a queue, signals and addresses.
#ifndef SOCKDISPATCH_EXAMPLES_HOST_H
#define SOCKDISPATCH_EXAMPLES_HOST_H

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_queue.h"
#include "sockdispatch/dispatcher.h"

namespace examples {

// Owns the host's dispatchers. `channels` does not own them and may still
// point to a closed one until the next sweep, so a closed dispatcher is
// freed only once no entry refers to it any more.
class channel_pool {
public:
    channel_pool() = default;
    channel_pool(const channel_pool&) = delete;
    channel_pool& operator=(const channel_pool&) = delete;
    ~channel_pool();

    template <class T, class... Args>
    T& add(Args&&... args) {
        items_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        return static_cast<T&>(*items_.back());
    }

    // Call after every pass.
    void free_swept();
    // Closes every dispatcher that is still open; call outside a pass.
    void close_all();
    std::size_t open_count() const;
    std::size_t size() const { return items_.size(); }

private:
    std::vector<std::unique_ptr<dispatcher>> items_;
};

// True while an entry of `channels` points to d.
bool registered(const dispatcher& d);

// Sends from the front of `out` until it is empty or the socket takes no
// more (`write_blocked`). MSG_NOSIGNAL: a reset peer gives EPIPE, not a
// signal. Returns false when a send failed and the module closed the
// channel; `*partial_writes` counts the sends that were cut short.
bool flush(dispatcher& d, byte_queue& out, unsigned long* partial_writes = nullptr);

// True for the errors a peer causes by going away: no cause for a report.
bool peer_went_away(int err);

// SIGPIPE ignored, SIGINT and SIGTERM only set a flag (select returns with
// EINTR, and the host's loop looks at the flag after each pass).
void install_signal_handlers();
bool stop_requested();

// "127.0.0.1" or "::1" with a port into a socket address.
bool make_address(const char* host, int port, sockaddr_storage& address, socklen_t& length);
// "127.0.0.1:7007" or "[::1]:7007" for the local end of fd.
std::string local_endpoint(int fd);
int local_port(int fd);

// The command line of a server, "[--port N] [--bind ADDR]". For anything
// else it prints a usage line and returns false.
struct server_options {
    const char* host = "127.0.0.1";
    int port = 0;
};
bool parse_server_options(int argc, char** argv, const char* program, server_options& options);

// Runs passes until SIGINT or SIGTERM, each with a fresh timeout (select
// writes into it), and calls after_pass after each.
void run_until_stopped(const std::function<void()>& after_pass);

// "--name value" parsing: a whole decimal number within [low, high].
bool parse_long(const char* text, long low, long high, long& value);
bool parse_double(const char* text, double low, double high, double& value);

}  // namespace examples

#endif
