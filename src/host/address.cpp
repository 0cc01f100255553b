/*
 * Turns text into socket addresses and socket addresses back into text. make_address reads numeric
 * addresses, resolve_address asks the system resolver and orders its answers, and
 * make_unix_address builds path and abstract names. In the other direction local_endpoint and
 * peer_endpoint fetch a descriptor's address and share endpoint_text for the wording. An address
 * travels with its length throughout, because the length is what delimits an abstract name.
 */
#include "sockdispatch/host/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sockdispatch {

// Does no lookup, so "localhost" gives false. On false, length is left as it was. Port 0 is
// accepted; bind takes it as a request for a free port.
bool make_address(const char* host, int port, sockaddr_storage& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    if (host == nullptr || port < 0 || port > 65535) return false;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

// A failure is told by a getaddrinfo code in error and its text in message, with addresses left
// empty.
resolved resolve_address(const char* host, int port, bool passive) {
    resolved out;
    if (host == nullptr || port < 0 || port > 65535) {
        out.error = EAI_NONAME;
        out.message = gai_strerror(EAI_NONAME);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is the port in digits, so the resolver need not look up a service name.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    // No AI_ADDRCONFIG: it drops ::1 from "localhost" on a host whose only
    // IPv6 address is the loopback one.
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host, service.c_str(), &hints, &list);
    if (rc != 0) {
        out.error = rc;
        out.message = gai_strerror(rc);
        return out;
    }
    // For a client, first takes the family of the first usable answer and other takes the other
    // family. For a passive request everything goes into first, which keeps the resolver's order.
    std::vector<socket_address> first, other;
    int first_family = AF_UNSPEC;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // The length test also keeps the memcpy below inside the storage.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        socket_address s;
        std::memcpy(&s.address, a->ai_addr, a->ai_addrlen);
        s.length = static_cast<socklen_t>(a->ai_addrlen);
        bool seen = false;  // the same address once per socket type asked is enough
        for (const auto* list_of : {&first, &other})
            for (const socket_address& o : *list_of)
                seen = seen || (o.length == s.length && std::memcmp(&o.address, &s.address, s.length) == 0);
        if (seen) continue;
        if (first_family == AF_UNSPEC) first_family = a->ai_family;
        (passive || a->ai_family == first_family ? first : other).push_back(s);
    }
    ::freeaddrinfo(list);
    // Alternates the two families, so a caller trying the addresses in order reaches the second
    // family at its second attempt. Answers A6, B6, C6, D4 come out as A6, D4, B6, C6.
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) out.addresses.push_back(first[i]);
        if (i < other.size()) out.addresses.push_back(other[i]);
    }
    // Reached when the resolver succeeded but no answer was of a usable family and size.
    if (out.addresses.empty()) {
        out.error = EAI_NONAME;
        out.message = gai_strerror(EAI_NONAME);
    }
    return out;
}

// On false, error holds the reason and length is unchanged. A leading "@" selects an abstract
// name; anything else is taken as a path, relative ones included.
bool make_unix_address(const std::string& path, sockaddr_storage& address, socklen_t& length,
                       std::string& error) {
    std::memset(&address, 0, sizeof address);
    auto* un = reinterpret_cast<sockaddr_un*>(&address);
    const bool abstract = !path.empty() && path[0] == '@';
    // A path needs its terminating NUL; an abstract name has the leading one instead.
    const std::size_t bytes = abstract ? path.size() : path.size() + 1;
    if (path.empty() || (abstract && path.size() == 1)) {
        error = abstract ? "an empty abstract socket name" : "an empty socket path";
        return false;
    }
    // The system would end a path at the first NUL and so use a shorter name than the one asked
    // for.
    if (path.find('\0') != std::string::npos) {
        error = "a NUL byte in the socket path";
        return false;
    }
    // With a sun_path of 108 bytes, as on Linux, a path may have 107 characters and an abstract
    // name 108 with its "@".
    if (bytes > sizeof un->sun_path) {
        error = "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                std::to_string(sizeof un->sun_path - (abstract ? 0 : 1)) + "): " + path;
        return false;
    }
    un->sun_family = AF_UNIX;
    if (abstract) {
        // For "@ab" this puts "ab" at index 1, and bytes is 3: the leading zero takes the place of
        // the "@".
        std::memcpy(un->sun_path + 1, path.data() + 1, path.size() - 1);  // sun_path[0] stays 0
    } else {
        // The terminating NUL is already there from the memset, and the length check left room for
        // it.
        std::memcpy(un->sun_path, path.data(), path.size());
    }
    // An abstract name is exactly as long as the length says: no NUL ends it.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes);
    return true;
}

namespace {

// An unnamed socket reports no bytes beyond the header and gives a bare "unix:". Abstract names
// come back in the "@name" form that make_unix_address accepts.
std::string unix_text(const sockaddr_un& un, socklen_t length) {
    const std::size_t header = offsetof(sockaddr_un, sun_path);
    if (length <= header) return "unix:";
    std::size_t n = length - header;
    // The system may report a length larger than the structure, so n is cut to what can be read.
    if (n > sizeof un.sun_path) n = sizeof un.sun_path;
    // n is at least 1 here, so n - 1 cannot wrap. Zero bytes inside an abstract name are part of
    // it and are kept.
    if (un.sun_path[0] == '\0') return "@" + std::string(un.sun_path + 1, n - 1);
    // The reported length may count the terminating NUL, and a path filling sun_path may have
    // none, so the search is bounded by n.
    const void* nul = std::memchr(un.sun_path, '\0', n);
    if (nul != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(nul) - un.sun_path);
    return "unix:" + std::string(un.sun_path, n);
}

// "host:port" of a socket address; a Unix socket's path, "?" for what has neither.
std::string endpoint_text(const sockaddr_storage& address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_UNIX) return unix_text(reinterpret_cast<const sockaddr_un&>(address), length);
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        // The brackets keep the port's colon apart from those of the address, as in "[::1]:80".
        return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    return "?";
}

}  // namespace

// After a bind to port 0 this shows the port the system picked.
std::string local_endpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    return endpoint_text(address, length);
}

// Gives "?" when the socket has no peer, since getpeername then fails.
std::string peer_endpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    return endpoint_text(address, length);
}

// Gives -1 when the address can't be read or its family has no port, as with a Unix socket.
int local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return -1;
}

}  // namespace sockdispatch
