// An echo server: every byte a client sends comes back to it. Used by
// sockdispatch-echo and, in the same process as its clients, by the demo.
#ifndef SOCKDISPATCH_EXAMPLES_ECHO_SERVER_H
#define SOCKDISPATCH_EXAMPLES_ECHO_SERVER_H

#include <cstddef>
#include <string>

#include "common/byte_queue.h"
#include "common/host.h"
#include "common/listener.h"
#include "sockdispatch/dispatcher.h"

namespace examples {

struct echo_stats {
    unsigned long connections = 0;
    unsigned long long bytes = 0;
    unsigned long partial_writes = 0;
};

// One accepted client.
class echo_connection : public dispatcher {
public:
    echo_connection(int fd, echo_stats& stats);

    // Read only when everything read before has gone back out. A client that
    // never reads therefore stops us reading, the kernel's buffers fill up
    // and its sends block: nothing here grows. And an end of stream is only
    // ever seen with nothing left to send, so closing at once loses nothing.
    bool readable() override { return !closed && out_.empty(); }
    bool writable() override { return !closed && !out_.empty(); }
    void handle_read() override;
    void handle_write() override;
    void handle_close() override;
    void handle_error(int result) override;

private:
    byte_queue out_;
    echo_stats& stats_;
};

class echo_server {
public:
    echo_server();
    ~echo_server();
    echo_server(const echo_server&) = delete;
    echo_server& operator=(const echo_server&) = delete;

    bool start(const char* host, int port, std::string& error);
    std::string endpoint() const { return listener_.endpoint(); }
    int port() const { return listener_.port(); }

    // Call after every pass: frees the connections the sweep has dropped.
    void after_pass() { connections_.free_swept(); }
    // Closes the listener and every connection; call outside a pass.
    void stop();

    std::size_t open_connections() const { return connections_.open_count(); }
    const echo_stats& stats() const { return stats_; }
    unsigned long shed() const { return listener_.shed(); }

private:
    echo_stats stats_;
    channel_pool connections_;
    listener listener_;
};

}  // namespace examples

#endif
