#include "sockdispatch/host/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sockdispatch {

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
    if (path.find('\0') != std::string::npos) {
        error = "a NUL byte in the socket path";
        return false;
    }
    if (bytes > sizeof un->sun_path) {
        error = "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                std::to_string(sizeof un->sun_path - (abstract ? 0 : 1)) + "): " + path;
        return false;
    }
    un->sun_family = AF_UNIX;
    if (abstract) {
        std::memcpy(un->sun_path + 1, path.data() + 1, path.size() - 1);  // sun_path[0] stays 0
    } else {
        std::memcpy(un->sun_path, path.data(), path.size());
    }
    // An abstract name is exactly as long as the length says: no NUL ends it.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes);
    return true;
}

namespace {

std::string unix_text(const sockaddr_un& un, socklen_t length) {
    const std::size_t header = offsetof(sockaddr_un, sun_path);
    if (length <= header) return "unix:";
    std::size_t n = length - header;
    if (n > sizeof un.sun_path) n = sizeof un.sun_path;
    if (un.sun_path[0] == '\0') return "@" + std::string(un.sun_path + 1, n - 1);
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

std::string local_endpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    return endpoint_text(address, length);
}

std::string peer_endpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    return endpoint_text(address, length);
}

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
