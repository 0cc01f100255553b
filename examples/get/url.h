// The URLs sockdispatch-get takes: http:// and https://, a host (a name, an
// IPv4 address, or an IPv6 address in brackets), an optional port and a
// path with its query. A fragment is the client's own and is dropped.
#ifndef SOCKDISPATCH_EXAMPLES_GET_URL_H
#define SOCKDISPATCH_EXAMPLES_GET_URL_H

#include <string>
#include <string_view>

namespace examples::get {

struct url {
    bool tls = false;
    std::string host;  // without brackets: what to connect to and what the certificate must name
    int port = 0;
    std::string target;  // the path and query, "/" at least
    bool ipv6 = false;
    bool default_port = true;  // no port given, or the scheme's own

    // The value of the Host header: the bracketed form for IPv6, and the port
    // unless it is the scheme's.
    std::string authority() const;
};

// False, with `error`, for anything but the URLs above. Credentials in the
// URL and bytes that cannot go into a request line are refused rather than
// sent as they are.
bool parse_url(std::string_view text, url& out, std::string& error);

}  // namespace examples::get

#endif
