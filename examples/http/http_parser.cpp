#include "http/http_parser.h"

#include <climits>
#include <cstring>
#include <string_view>

namespace examples::http {

namespace {

using parser_detail::header_facts;

// Header names are ASCII; std::tolower would consult the locale for every byte.
constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower` is written in lower case.
bool equal_folded(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (fold(s[i]) != lower[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Notes "close" and "keep-alive" in a comma-separated list.
void note_connection_tokens(std::string_view list, header_facts& facts) {
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view token = trim(list.substr(0, comma));
        facts.asked_close = facts.asked_close || equal_folded(token, "close");
        facts.asked_keep_alive = facts.asked_keep_alive || equal_folded(token, "keep-alive");
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// Digits only: no sign, no inner space, no overflow. A second length that
// differs from the first leaves the end of the body to whoever reads which
// one, so it is refused; a repeat of the same value is harmless.
bool take_content_length(std::string_view value, request_head& r, header_facts& facts) {
    if (value.empty()) return false;
    unsigned long n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<unsigned long>(c - '0');
        if (n > (ULONG_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    if (facts.has_length && n != r.content_length) return false;
    facts.has_length = true;
    r.content_length = n;
    return true;
}

// One past the first CRLF CRLF in [p, end), or null.
const char* find_head_end(const char* p, const char* end) {
    while (end - p >= 4) {
        const void* found = std::memchr(p, '\r', static_cast<std::size_t>(end - p - 3));
        if (found == nullptr) return nullptr;
        const char* cr = static_cast<const char*>(found);
        if (cr[1] == '\n' && cr[2] == '\r' && cr[3] == '\n') return cr + 4;
        p = cr + 1;
    }
    return nullptr;
}

}  // namespace

namespace parser_detail {

const char* find_line_end_bytewise(const char* p, const char* end) {
    while (p != end && !ends_line(*p)) ++p;
    return p;
}

// False if the header is refused. The name holds no space, tab or colon.
bool take_header(std::string_view name, std::string_view value, request_head& r, header_facts& facts) {
    if (equal_folded(name, "connection")) {
        note_connection_tokens(trim(value), facts);
    } else if (equal_folded(name, "content-length")) {
        return take_content_length(trim(value), r, facts);
    } else if (equal_folded(name, "transfer-encoding")) {
        r.chunked = true;
    }
    return true;
}

// No end of the head within what there is to look at.
void unfinished(request_head& r, std::size_t size) {
    r = request_head{};
    r.status = size >= max_head ? head_status::too_large : head_status::incomplete;
}

// A fault in the line at `line`: refused, but only once the whole head is
// in; until then it is incomplete (or too large), as any other head. No
// blank line came before the faulty one, so the head ends after its start.
void refused(request_head& r, const char* data, std::size_t size, const char* line, const char* end) {
    const char* const head_end = find_head_end(line, end);
    if (head_end == nullptr) return unfinished(r, size);
    r = request_head{};
    r.status = head_status::invalid;
    r.length = static_cast<std::size_t>(head_end - data);
}

}  // namespace parser_detail

}  // namespace examples::http
