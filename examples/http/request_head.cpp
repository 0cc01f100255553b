/*
 * Turns the text of an HTTP request head into a request record, going through it once by views and
 * copying only the Content-Length digits. The request line is split first, then each header line
 * is matched by name without regard to case. Every early return leaves valid false with the other
 * fields possibly half filled, so valid has to be checked before they are used.
 */
#include "http/request_head.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace examples {

namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which bytes above 127
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True if the comma-separated list holds the token (case-insensitive).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Without a comma, substr(0, npos) takes the whole rest, so the last token is compared
        // too.
        if (equal_nocase(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// `text` is the head without its blank line: request line and header lines,
// each ending in CRLF.
request parse_head(std::string_view text) {
    request r;
    std::size_t eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    // One space gives sp1 == sp2, so a line without a version, such as "GET /", stays invalid.
    if (sp1 == std::string_view::npos || sp2 == sp1) return r;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view version = line.substr(sp2 + 1);
    if (version == "HTTP/1.0") {
        r.http10 = true;
    } else if (version != "HTTP/1.1") {
        return r;
    }
    r.head = method == "HEAD";
    bool asked_close = false;
    bool asked_keep_alive = false;
    // Stops when the CRLF just found ends the text: "Host: a\r\n" has eol 7 and size 9, and 9 < 9
    // fails.
    while (eol != std::string_view::npos && eol + 2 < text.size()) {
        text.remove_prefix(eol + 2);
        eol = text.find("\r\n");
        const std::string_view header = text.substr(0, eol);
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) return r;
        const std::string_view name = header.substr(0, colon);
        const std::string_view value = trim(header.substr(colon + 1));
        if (equal_nocase(name, "connection")) {
            // Accumulates, so a later Connection line cannot undo an earlier close.
            asked_close = asked_close || has_token(value, "close");
            asked_keep_alive = asked_keep_alive || has_token(value, "keep-alive");
        } else if (equal_nocase(name, "content-length")) {
            char* end = nullptr;
            const std::string digits(value);
            errno = 0;
            r.content_length = std::strtoul(digits.c_str(), &end, 10);
            // strtoul itself would accept a sign, hence the digit check; errno catches overflow.
            if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || *end != '\0' ||
                errno != 0)
                return r;
        } else if (equal_nocase(name, "transfer-encoding")) {
            r.chunked = true;
        }
    }
    r.keep_alive = !asked_close && (!r.http10 || asked_keep_alive);
    r.valid = true;
    return r;
}

}  // namespace examples
