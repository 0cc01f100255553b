#include "common/serve.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/lifecycle.h"
#include "sockdispatch/host/activation.h"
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
    std::fflush(stdout);
}

void close_all(const std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
}

// One listening socket, SO_REUSEPORT, on an address; -1 with `error`.
int listen_at(sockaddr_storage address, socklen_t length, int port, bool v6only, std::string& error) {
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<std::uint16_t>(port));
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<std::uint16_t>(port));
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        (v6only && address.ss_family == AF_INET6 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        error = sockdispatch::local_endpoint(fd) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket per worker, all on one port: the kernel spreads the
// connections among them, and they outlive every worker, so neither a
// worker's restart nor a reload loses a connection waiting in one. For a
// name, a socket per address in each group.
bool open_groups(const char* host, int port, int workers, std::vector<std::vector<int>>& groups,
                 std::string& error) {
    std::vector<sockdispatch::socket_address> addresses(1);
    if (!sockdispatch::make_address(host, port, addresses[0].address, addresses[0].length)) {
        const sockdispatch::resolved found = sockdispatch::resolve_address(host, port, true);
        if (found.error != 0 || found.addresses.empty()) {
            error = std::string("resolve ") + host + ": " +
                    (found.message.empty() ? "no address" : found.message);
            return false;
        }
        addresses = found.addresses;
    }
    const bool several = addresses.size() > 1;
    for (int w = 0; w < workers; ++w) {
        groups.emplace_back();
        for (const auto& a : addresses) {
            const int fd = listen_at(a.address, a.length, port, several, error);
            if (fd < 0) {
                for (const auto& g : groups) close_all(g);
                groups.clear();
                error = std::string("listen on ") + host + ":" + std::to_string(port) + ": " + error;
                return false;
            }
            if (port == 0) port = sockdispatch::local_port(fd);
            groups.back().push_back(fd);
        }
    }
    return true;
}

}  // namespace

void print_counters(const char* program, const std::string& endpoint,
                    const sockdispatch::connection_counters& listener,
                    const sockdispatch::connection_counters& loop) {
    std::fprintf(stderr, "%s: listener %s: %s\n", program, endpoint.c_str(),
                 sockdispatch::to_string(listener).c_str());
    std::fprintf(stderr, "%s: loop: %s\n", program, sockdispatch::to_string(loop).c_str());
}

void counters_on_usr1(sockdispatch::event_loop& loop, const char* program, const std::string& endpoint,
                      const sockdispatch::connection_counters& listener) {
    if (!loop.on_signal(SIGUSR1, [&loop, program, endpoint, &listener] {
            print_counters(program, endpoint, listener, loop.counters());
        }))
        std::perror("sigaction SIGUSR1");
}

int serve(const char* program, char** argv, const server_options& options, const server_body& body) {
    if (options.unix_path != nullptr && options.workers != 1) {
        std::fprintf(stderr, "%s: --unix runs one process: it cannot be used with --workers\n", program);
        return 2;
    }
    sockdispatch::engine engine{};
    if (!engine_named(options.engine, engine)) {
        std::fprintf(stderr, "%s: --engine is epoll or select, not %s\n", program, options.engine);
        return 2;
    }
    show_lifecycle_lines(options.verbose);
    std::vector<int> handed;
    std::string error;
    if (!sockdispatch::inherited_listeners(handed, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    // A worker a reload started: its supervisor printed the line and speaks
    // to the service manager.
    if (sockdispatch::reloaded_worker_index() >= 0) {
        ::signal(SIGHUP, SIG_IGN);
        return body(listen_on{0, handed, true}, [](const std::string&) { sockdispatch::worker_ready(); });
    }
    const int workers =
        options.workers == 0 ? sockdispatch::available_cpus() : static_cast<int>(options.workers);
    if (workers <= 1) {
        const int status = body(listen_on{static_cast<int>(options.port), handed, false},
                                [program](const std::string& endpoint) {
                                    announce(program, endpoint, 1);
                                    sockdispatch::notify_service("READY=1");
                                });
        sockdispatch::notify_service("STOPPING=1");
        return status;
    }
    std::vector<std::vector<int>> groups;
    if (!handed.empty()) {
        groups.assign(1, handed);  // the manager's sockets: every worker accepts from them
    } else if (!open_groups(options.host, static_cast<int>(options.port), workers, groups, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    announce(program, sockdispatch::local_endpoint(groups[0][0]), workers);
    sockdispatch::worker_options worker_options;
    worker_options.count = workers;
    // The workers' own drain, then a margin to exit in.
    const long long grace_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.shutdown_timeout).count() + 5000;
    worker_options.shutdown_grace_ms = static_cast<int>(std::min<long long>(grace_ms, INT_MAX));
    for (char** a = argv; *a != nullptr; ++a) worker_options.reload_arguments.emplace_back(*a);
    const auto group_of = [&groups](int index) -> const std::vector<int>& {
        return groups[static_cast<std::size_t>(index) % groups.size()];
    };
    worker_options.listeners = group_of;
    // The workers' copies are the last: what connects once they have
    // drained is refused, not reset by our exit.
    bool released = false;
    worker_options.on_stop = [&groups, &released] {
        for (const auto& g : groups) close_all(g);
        released = true;
    };
    const int status = sockdispatch::run_workers(worker_options, [&](int index) {
        // A SIGHUP to the process group is the supervisor's to act on.
        ::signal(SIGHUP, SIG_IGN);
        const std::vector<int>& mine = group_of(index);
        for (const auto& g : groups)
            for (const int fd : g)
                if (std::find(mine.begin(), mine.end(), fd) == mine.end()) ::close(fd);
        return body(listen_on{0, mine, true}, [](const std::string&) {});
    });
    if (!released)
        for (const auto& g : groups) close_all(g);
    return status;
}

}  // namespace examples
