// A layer between a connection and its socket, such as TLS: the connection
// reads and writes plain bytes through it, and the layer puts its records on
// the descriptor itself. Without one, a connection calls dispatcher::recv and
// send directly. The layer never closes the descriptor and calls no hook; the
// connection turns each outcome into readiness, closing and a close_reason.
#ifndef SOCKDISPATCH_TRANSPORT_H
#define SOCKDISPATCH_TRANSPORT_H

#include <cstddef>
#include <string>

namespace sockdispatch {

enum class transport_status {
    done,        // the step completed, or `bytes` moved
    want_read,   // nothing moved: go on once the socket is readable
    want_write,  // nothing moved: go on once the socket is writable
    closed,      // the peer ended its stream properly (TLS: its close_notify came)
    truncated,   // the stream ended without that: what came may be cut short
    failed,      // a system call failed; `error` is its errno
    broken,      // the layer's own protocol failed (handshake, certificate, record); see error_text
};

struct transport_result {
    transport_status status = transport_status::done;
    std::size_t bytes = 0;
    int error = 0;
};

class transport {
public:
    virtual ~transport() = default;

    // Binds the layer to a connected descriptor; false if it cannot be
    // set up (error_text says why). The server side waits for the client.
    virtual bool start(int fd, bool server) = 0;
    // One non-blocking step of the handshake; done once it completed.
    virtual transport_result handshake() = 0;
    virtual transport_result read(char* buffer, std::size_t size) = 0;
    virtual transport_result write(const char* data, std::size_t size) = 0;
    // Tells the peer that nothing more comes (close_notify); done once that
    // went out. It does not wait for the peer's own.
    virtual transport_result shutdown() = 0;
    // Input the layer took off the socket but has not handed over yet:
    // select cannot report it, so the connection reads it without waiting.
    virtual bool buffered_input() const = 0;
    // A layer may gather its records (a handshake's last flight, an answer,
    // the goodbye) and put them on the socket together: pushes what it holds,
    // done once all of it went out, want_write when the socket is full.
    virtual transport_result push() { return {}; }
    virtual std::size_t held_output() const { return 0; }
    // The reason of the first failure, or empty.
    virtual const std::string& error_text() const = 0;
};

}  // namespace sockdispatch

#endif
