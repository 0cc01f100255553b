#include "http/http_parser.h"

#include <climits>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A connection parses between system calls, which evict the parser's code
// from the instruction cache again and again: the path a plain head takes
// is kept short, and what only some heads need stays out of line.
#define SOCKDISPATCH_COLD [[gnu::noinline, gnu::cold]]

namespace examples::http {

namespace {

// What the header lines have said so far.
struct header_facts {
    bool asked_close = false;
    bool asked_keep_alive = false;
    bool has_length = false;
};

bool is_crlf(const char* p) { return p[0] == '\r' && p[1] == '\n'; }

// ---- line ends

// A line ends at the first CR, LF or NUL, which must be the CR of a CRLF.
// Bare CR, bare LF and NUL are refused wherever they stand in a head: some
// readers end a line at a lone CR or LF and others do not, and C code ends
// a string at a NUL, so a head holding one can mean one request to us and
// another to a proxy in front. Such a head means none.
bool ends_line(char c) { return c == '\r' || c == '\n' || c == '\0'; }

SOCKDISPATCH_COLD const char* find_line_end_bytewise(const char* p, const char* end) {
    while (p != end && !ends_line(*p)) ++p;
    return p;
}

// Walks the CR, LF and NUL bytes of a head in order. With SSE2 it reads
// sixteen bytes at a time and keeps the marks of the last block, so a block
// is read once however many lines end in it.
class line_end_finder {
public:
    explicit line_end_finder(const char* end) : end_(end) {}

    // The first CR, LF or NUL at or after p, or end. Each p lies past the
    // one before.
    const char* next(const char* p) {
#if defined(__SSE2__)
        if (block_ != nullptr && p - block_ < 16) {
            const unsigned marks = marks_ >> (p - block_);
            if (marks != 0) return p + __builtin_ctz(marks);
            p = block_ + 16;
        }
        for (; end_ - p >= 16; p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')),
                                                           _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                              _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
            const auto marks = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (marks != 0) {
                block_ = p;
                marks_ = marks;
                return p + __builtin_ctz(marks);
            }
        }
#endif
        return find_line_end_bytewise(p, end_);
    }

private:
    const char* end_;
#if defined(__SSE2__)
    const char* block_ = nullptr;
    unsigned marks_ = 0;
#endif
};

// The first colon, space or tab in [p, end), or end: where a header name
// ends, rightly or not.
const char* find_name_end(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')),
                                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')));
        const auto marks = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (marks != 0) return p + __builtin_ctz(marks);
    }
#endif
    while (p != end && *p != ':' && *p != ' ' && *p != '\t') ++p;
    return p;
}

// ---- the request line

// "METHOD SP TARGET SP HTTP/1.x", the method up to the first space, the
// version after the last. A method or target left empty is no request line.
bool read_request_line(const char* line, const char* eol, request_head& r) {
    constexpr std::ptrdiff_t version_size = 8;  // "HTTP/1.1"
    if (eol - line < version_size + 4) return false;
    const char* const version = eol - version_size;
    if (version[-1] != ' ' || std::memcmp(version, "HTTP/1.", 7) != 0) return false;
    if (version[7] != '0' && version[7] != '1') return false;
    r.http10 = version[7] == '0';
    const char* space = line;
    while (*space != ' ') ++space;  // the last space at the latest
    if (space == line || space + 2 >= version) return false;
    r.head = space - line == 4 && std::memcmp(line, "HEAD", 4) == 0;
    return true;
}

// ---- the headers the server acts on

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

// Only these names can matter: "connection", "content-length" and
// "transfer-encoding".
bool may_be_acted_on(std::size_t name_size) { return name_size == 10 || name_size == 14 || name_size == 17; }

// False if the header is refused. The name holds no space, tab or colon.
SOCKDISPATCH_COLD bool take_header(std::string_view name, std::string_view value, request_head& r,
                                   header_facts& facts) {
    if (equal_folded(name, "connection")) {
        note_connection_tokens(trim(value), facts);
    } else if (equal_folded(name, "content-length")) {
        return take_content_length(trim(value), r, facts);
    } else if (equal_folded(name, "transfer-encoding")) {
        r.chunked = true;
    }
    return true;
}

// ---- heads that are not complete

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

// No end of the head within what there is to look at.
SOCKDISPATCH_COLD void unfinished(request_head& r, std::size_t size) {
    r = request_head{};
    r.status = size >= max_head ? head_status::too_large : head_status::incomplete;
}

// A fault in the line at `line`: refused, but only once the whole head is
// in; until then it is incomplete (or too large), as any other head. No
// blank line came before the faulty one, so the head ends after its start.
SOCKDISPATCH_COLD void refused(request_head& r, const char* data, std::size_t size, const char* line,
                               const char* end) {
    const char* const head_end = find_head_end(line, end);
    if (head_end == nullptr) return unfinished(r, size);
    r = request_head{};
    r.status = head_status::invalid;
    r.length = static_cast<std::size_t>(head_end - data);
}

// Empty lines between requests are allowed: some clients send one after a
// body, and one that counts its body a byte long leaves a bare LF. Before
// the request line nothing can be smuggled, so LF alone is taken there too.
const char* skip_empty_lines(const char* p, const char* end) {
    for (;;) {
        if (p != end && *p == '\n') {
            ++p;
        } else if (end - p >= 2 && is_crlf(p)) {
            p += 2;
        } else {
            return p;
        }
    }
}

}  // namespace

// The head is scanned once for its line ends, which also finds any CR, LF
// or NUL out of place; the request line and the names are read within
// their lines. A space or tab in a name (a folded continuation line, or a
// space before the colon) names one header to some readers and another to
// others: refused like an empty name.
// Every way out returns the one result object, which the caller's storage
// then holds: a copy of it from a local would read whole words over fields
// just written one by one, which stalls.
request_head parse_request_head(const char* data, std::size_t size) {
    const char* const end = data + (size < max_head ? size : max_head);
    const char* line = skip_empty_lines(data, end);
    line_end_finder line_ends(end);
    request_head r;
    header_facts facts;

    const char* eol = line_ends.next(line);
    if (end - eol < 2) {
        unfinished(r, size);
        return r;
    }
    if (!is_crlf(eol) || !read_request_line(line, eol, r)) {
        refused(r, data, size, line, end);
        return r;
    }
    for (;;) {
        line = eol + 2;
        if (end - line < 2) {
            unfinished(r, size);
            return r;
        }
        if (*line == '\r') break;
        eol = line_ends.next(line);
        if (end - eol < 2) {
            unfinished(r, size);
            return r;
        }
        const char* const colon = find_name_end(line, eol);
        const auto name_size = static_cast<std::size_t>(colon - line);
        if (!is_crlf(eol) || colon == line || colon == eol || *colon != ':' ||
            (may_be_acted_on(name_size) &&
             !take_header({line, name_size}, {colon + 1, static_cast<std::size_t>(eol - colon - 1)}, r,
                          facts))) {
            refused(r, data, size, line, end);
            return r;
        }
    }
    if (line[1] != '\n') {
        refused(r, data, size, line, end);
        return r;
    }
    r.status = head_status::complete;
    r.length = static_cast<std::size_t>(line + 2 - data);
    r.keep_alive = !facts.asked_close && (!r.http10 || facts.asked_keep_alive);
    return r;
}

}  // namespace examples::http
