/*
 * Checks the options, then runs the server body either once in this process or in several worker
 * processes that share one port. With workers, the parent first binds a socket that fixes the port
 * number, announces it and passes that number to each body. Refused options give 2 and a port that
 * cannot be reserved gives 1; otherwise the status comes from the body or from run_workers.
 */
#include "common/serve.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/lifecycle.h"
#include "sockdispatch/host/address.h"
#include "sockdispatch/host/workers.h"

namespace examples {

namespace {

void announce(const char* program, const std::string& endpoint, int workers) {
    if (workers > 1) {
        std::printf("%s: %d workers, listening on %s\n", program, workers, endpoint.c_str());
    } else {
        std::printf("%s: listening on %s\n", program, endpoint.c_str());
    }
    // Without the flush a worker forked later could inherit the buffered line and print it again.
    std::fflush(stdout);
}

// A bound socket that never listens holds the port for the workers' own
// listeners (SO_REUSEPORT) without taking any connection itself. For a name,
// on its first address: the workers then listen on all of them at that port.
int reserve_port(const char* host, int port, std::string& error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!sockdispatch::make_address(host, port, address, length)) {
        const sockdispatch::resolved found = sockdispatch::resolve_address(host, port, true);
        if (found.error != 0 || found.addresses.empty()) {
            error = std::string("resolve ") + host + ": " +
                    (found.message.empty() ? "no address" : found.message);
            return -1;
        }
        address = found.addresses.front().address;
        length = found.addresses.front().length;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    // Both options must be set before bind: the kernel shares a port only among sockets that had
    // SO_REUSEPORT on when they bound.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        error = std::string("bind ") + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int serve(const char* program, const server_options& options, const server_body& body) {
    if (options.unix_path != nullptr && options.workers != 1) {
        std::fprintf(stderr, "%s: --unix runs one process: it cannot be used with --workers\n", program);
        return 2;
    }
    sockdispatch::engine engine{};
    // loop_engine ignores the result of its own lookup, so a wrong name has to be stopped here.
    if (!engine_named(options.engine, engine)) {
        std::fprintf(stderr, "%s: --engine is epoll or select, not %s\n", program, options.engine);
        return 2;
    }
    show_lifecycle_lines(options.verbose);
    const int workers =
        options.workers == 0 ? sockdispatch::available_cpus() : static_cast<int>(options.workers);
    if (workers <= 1) {
        return body(static_cast<int>(options.port), false,
                    [program](const std::string& endpoint) { announce(program, endpoint, 1); });
    }
    std::string error;
    const int reserved = reserve_port(options.host, static_cast<int>(options.port), error);
    if (reserved < 0) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    // For port 0 the kernel picked a number at bind. The workers need that number, since a 0
    // passed on would give each a port of its own.
    const int port = sockdispatch::local_port(reserved);
    announce(program, sockdispatch::local_endpoint(reserved), workers);
    sockdispatch::worker_options worker_options;
    worker_options.count = workers;
    // Each worker closes its copy of the reserved socket, while the parent's copy holds the port
    // until run_workers returns. The empty callback keeps workers from repeating the announcement.
    const int status = sockdispatch::run_workers(worker_options, [&](int) {
        ::close(reserved);
        return body(port, true, [](const std::string&) {});
    });
    ::close(reserved);
    return status;
}

}  // namespace examples
