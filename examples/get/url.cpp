/*
 * Splits URL text into scheme, host, port and request target, and builds the Host header value
 * back from those parts. parse_url works from the front: the scheme sets the default port, the
 * fragment is cut, then the authority is parted from the path and each piece is checked.
 * Everything gathers in a local url that reaches the caller only on success, so a refused URL
 * leaves `out` as it was and sets `error` alone.
 */
#include "get/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <utility>

namespace examples::get {

namespace {

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Letters, digits, '-', '.' and '_': a DNS name or an IPv4 address. What is
// percent-encoded or holds other bytes is no host this client can look up.
bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

// Anything from a space down, DEL and the bytes above it would end or bend
// the request line.
bool sendable_target(std::string_view target) {
    for (const char c : target) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f) return false;
    }
    return true;
}

}  // namespace

std::string url::authority() const {
    std::string a = ipv6 ? "[" + host + "]" : host;
    if (!default_port) a += ":" + std::to_string(port);
    return a;
}

bool parse_url(std::string_view text, url& out, std::string& error) {
    url u;
    if (starts_with_nocase(text, "http://")) {
        text.remove_prefix(7);
        u.port = 80;
    } else if (starts_with_nocase(text, "https://")) {
        text.remove_prefix(8);
        u.tls = true;
        u.port = 443;
    } else {
        error = "only http:// and https:// URLs are supported";
        return false;
    }
    const std::size_t fragment = text.find('#');
    if (fragment != std::string_view::npos) text = text.substr(0, fragment);
    std::size_t authority_end = text.find_first_of("/?");
    if (authority_end == std::string_view::npos) authority_end = text.size();
    std::string_view authority = text.substr(0, authority_end);
    std::string_view rest = text.substr(authority_end);
    // Only the authority is searched, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos) {
        error = "credentials in the URL are not supported";
        return false;
    }

    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "an IPv6 address without its closing bracket";
            return false;
        }
        // For "[::1]:8080" `close` is 4: the host is the 3 characters "::1", and ":8080" stays
        // behind for the port.
        u.host = std::string(authority.substr(1, close - 1));
        in6_addr binary{};
        if (inet_pton(AF_INET6, u.host.c_str(), &binary) != 1) {
            error = "not an IPv6 address in the brackets: " + u.host;
            return false;
        }
        u.ipv6 = true;
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') {
            error = "bytes after the IPv6 address's bracket";
            return false;
        }
        if (!authority.empty()) port = authority.substr(1);
    } else {
        // An IPv6 address without brackets fails here: "fe80::1" splits into the host "fe80" and
        // the port ":1", which is no number.
        const std::size_t colon = authority.find(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (!plain_host(u.host)) {
            error = u.host.empty() ? "the URL has no host" : "not a host name or address: " + u.host;
            return false;
        }
    }
    // "host:" is the scheme's port, as an empty port means.
    if (!port.empty()) {
        long value = 0;
        for (const char c : port) {
            // Checking the value before it grows keeps it at 655359 or less, so a long run of
            // digits cannot overflow.
            if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) {
                value = -1;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            error = "not a port: " + std::string(port);
            return false;
        }
        // Must come before the port is overwritten: u.port still holds the scheme's own here.
        u.default_port = value == u.port;
        u.port = static_cast<int>(value);
    }

    u.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
    if (!sendable_target(u.target)) {
        error = "the path holds a space or a byte that must be percent-encoded";
        return false;
    }
    out = std::move(u);
    return true;
}

}  // namespace examples::get
