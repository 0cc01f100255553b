// Socket addresses: "127.0.0.1" or "::1" with a port, names looked up
// through the system's resolver, a Unix socket's path, and back.
#ifndef SOCKDISPATCH_ADDRESS_H
#define SOCKDISPATCH_ADDRESS_H

#include <sys/socket.h>

#include <string>
#include <vector>

namespace sockdispatch {

// A numeric IPv4 or IPv6 address with a port; false for anything else (no
// name is ever looked up).
bool make_address(const char* host, int port, sockaddr_storage& address, socklen_t& length);

// One answer of a lookup.
struct socket_address {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// What a lookup found: the addresses in the order to try them, or an
// error's text (empty on success).
struct resolved {
    std::vector<socket_address> addresses;
    int error = 0;  // the resolver's code (EAI_*), 0 on success
    std::string message;
};

// Looks `host` up for a stream socket on `port` with getaddrinfo (so
// /etc/hosts and the system's name service order apply) and orders the
// answers for a client: the first answer's family first, then the other
// family's in turn, each in the system's order. `passive` (a listener)
// keeps the system's order. Blocks: a connection calls it on a helper
// thread.
resolved resolve_address(const char* host, int port, bool passive);

// A Unix-domain address: a path in the file system, or "@name" for a name in
// the abstract namespace (Linux: no file, gone with the last socket bound to
// it). False, with `error` saying why, for an empty path or name, a NUL
// byte in it, or one longer than sun_path holds (never cut short).
bool make_unix_address(const std::string& path, sockaddr_storage& address, socklen_t& length,
                       std::string& error);

// "127.0.0.1:7007" or "[::1]:7007" for the local end of fd; for a Unix
// socket "unix:PATH", "@name" (abstract) or "unix:" (unnamed); "?" if unknown.
std::string local_endpoint(int fd);
// The same for the peer's end of a connected fd.
std::string peer_endpoint(int fd);
// The local port of fd, or -1 (also for a Unix socket).
int local_port(int fd);

}  // namespace sockdispatch

#endif
