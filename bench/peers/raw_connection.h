// A connection for the loops that hand back bare readiness: one read per read
// event, one write attempt after each read and per write event.
#ifndef BENCH_RAW_CONNECTION_H
#define BENCH_RAW_CONNECTION_H

#include <unistd.h>

#include <cerrno>

#include "responder.h"

namespace bench {

struct raw_connection {
    explicit raw_connection(int descriptor) : fd(descriptor) {}

    // False when the connection is over and the caller should close it.
    bool on_read() {
        const ssize_t n = ::read(fd, r.read_space(), r.read_room());
        if (n > 0) return r.consume(static_cast<std::size_t>(n)) && on_write();
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    bool on_write() {
        if (!r.wants_write()) return true;
        const ssize_t n = ::write(fd, r.pending(), r.pending_size());
        if (n >= 0) return r.sent(static_cast<std::size_t>(n));
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }

    int fd;
    responder r;
};

}  // namespace bench

#endif
