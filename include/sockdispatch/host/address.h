// Numeric socket addresses: "127.0.0.1" or "::1" with a port, a Unix
// socket's path, and back.
#ifndef SOCKDISPATCH_ADDRESS_H
#define SOCKDISPATCH_ADDRESS_H

#include <sys/socket.h>

#include <string>

namespace sockdispatch {

// A numeric IPv4 or IPv6 address with a port; false for anything else (no
// name is ever looked up).
bool make_address(const char* host, int port, sockaddr_storage& address, socklen_t& length);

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
