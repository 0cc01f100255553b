// Numeric socket addresses: "127.0.0.1" or "::1" with a port, and back.
#ifndef SOCKDISPATCH_ADDRESS_H
#define SOCKDISPATCH_ADDRESS_H

#include <sys/socket.h>

#include <string>

namespace sockdispatch {

// A numeric IPv4 or IPv6 address with a port; false for anything else (no
// name is ever looked up).
bool make_address(const char* host, int port, sockaddr_storage& address, socklen_t& length);

// "127.0.0.1:7007" or "[::1]:7007" for the local end of fd, "?" if unknown.
std::string local_endpoint(int fd);
// The same for the peer's end of a connected fd.
std::string peer_endpoint(int fd);
// The local port of fd, or -1.
int local_port(int fd);

}  // namespace sockdispatch

#endif
