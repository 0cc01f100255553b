// The head of an HTTP/1.x request, parsed from the bytes a connection has
// read so far. Knows nothing of sockets: a function over a byte range that
// finds the end of the head and reads the request line and the headers in
// one scan.
#ifndef SOCKDISPATCH_EXAMPLES_HTTP_PARSER_H
#define SOCKDISPATCH_EXAMPLES_HTTP_PARSER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace examples::http {

// A head longer than this is refused; the blank lines before it count.
constexpr std::size_t max_head = 8 * 1024;

enum class head_status : unsigned char {
    incomplete,  // no end of the head yet: read more and parse again
    complete,
    invalid,    // answered with 400
    too_large,  // no end within max_head bytes: answered with 431
};

struct request_head {
    head_status status = head_status::incomplete;
    // Bytes from the start of the range through the blank line that ends
    // the head, blank lines before it included. 0 unless complete or invalid.
    std::size_t length = 0;
    // The fields below hold for a complete head only.
    bool head = false;    // HEAD: the answer has no body
    bool http10 = false;  // HTTP/1.0: closes unless asked to keep alive
    bool keep_alive = true;
    bool chunked = false;  // a Transfer-Encoding header: a body this server cannot frame
    unsigned long content_length = 0;
};

// Parses the request at the front of [data, data + size). Looks at no more
// than max_head bytes, and reads nothing past `size`. The same bytes give
// the same result however the range was filled, so a connection may parse
// again from the start after every read.
inline request_head parse_request_head(const char* data, std::size_t size);

// ---- the parser: the path a plain head takes is here, inline, so that a
// connection's loop over pipelined requests makes no call per request; what
// only some heads need stays out of line, in http_parser.cpp.

namespace parser_detail {

// What the header lines have said so far.
struct header_facts {
    bool asked_close = false;
    bool asked_keep_alive = false;
    bool has_length = false;
};

inline bool is_crlf(const char* p) { return p[0] == '\r' && p[1] == '\n'; }

// ---- line ends

// A line ends at the first CR, LF or NUL, which must be the CR of a CRLF.
// Bare CR, bare LF and NUL are refused wherever they stand in a head: some
// readers end a line at a lone CR or LF and others do not, and C code ends
// a string at a NUL, so a head holding one can mean one request to us and
// another to a proxy in front. Such a head means none.
inline bool ends_line(char c) { return c == '\r' || c == '\n' || c == '\0'; }

[[gnu::cold]] const char* find_line_end_bytewise(const char* p, const char* end);

#if defined(__SSE2__)
inline __m128i load_block(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// A mark for every byte at or below CR: one comparison finds CR, LF and NUL,
// and with them only the tab and rarer control bytes.
inline unsigned low_marks(__m128i bytes) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8('\r')), bytes)));
}
#endif

// Walks the CR, LF and NUL bytes of a head in order. With SSE2 it reads
// sixteen bytes at a time and keeps the marks of the last block, so a block
// is read once however many lines end in it. The marked bytes that end no
// line (tab and rarer control bytes) are stepped over.
class line_end_finder {
public:
    explicit line_end_finder(const char* end) : end_(end) {}

    // The first CR, LF or NUL at or after p, or end. Each p lies past the
    // one before.
    const char* next(const char* p) {
#if defined(__SSE2__)
        for (;;) {
            const char* const low = next_low(p);
            if (low == end_ || ends_line(*low)) return low;
            p = low + 1;
        }
#else
        return find_line_end_bytewise(p, end_);
#endif
    }

private:
#if defined(__SSE2__)
    // The first byte at or below CR at or after p; past the last whole
    // block, the first CR, LF or NUL.
    const char* next_low(const char* p) {
        if (block_ != nullptr && p - block_ < 16) {
            const unsigned marks = marks_ >> (p - block_);
            if (marks != 0) return p + __builtin_ctz(marks);
            p = block_ + 16;
        }
        for (; end_ - p >= 16; p += 16) {
            const unsigned marks = low_marks(load_block(p));
            if (marks != 0) {
                block_ = p;
                marks_ = marks;
                return p + __builtin_ctz(marks);
            }
        }
        return find_line_end_bytewise(p, end_);
    }

    const char* block_ = nullptr;
    unsigned marks_ = 0;
#endif
    const char* end_;
};

// The first colon, space or tab in [p, end), or end: where a header name
// ends, rightly or not.
inline const char* find_name_end(const char* p, const char* end) {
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

inline std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// "METHOD SP TARGET SP HTTP/1.x", the method up to the first space, the
// version after the last. A method or target left empty is no request line.
inline bool read_request_line(const char* line, const char* eol, request_head& r) {
    constexpr std::ptrdiff_t version_size = 8;  // "HTTP/1.1"
    if (eol - line < version_size + 4) return false;
    const char* const version = eol - version_size;
    // The two versions differ in the lowest bit of their last byte alone.
    const std::uint64_t http11 = load_word("HTTP/1.1");
    const std::uint64_t last_bit = http11 ^ load_word("HTTP/1.0");
    const std::uint64_t v = load_word(version);
    if (version[-1] != ' ' || (v | last_bit) != http11) return false;
    r.http10 = v != http11;
    std::uint32_t method;
    std::memcpy(&method, line, sizeof method);
    std::uint32_t get;
    std::memcpy(&get, "GET ", sizeof get);
    if (method == get) return version - line > 5;  // a target of a byte at least
    const char* space = line;
    while (*space != ' ') ++space;  // the last space at the latest
    if (space == line || space + 2 >= version) return false;
    r.head = space - line == 4 && std::memcmp(line, "HEAD", 4) == 0;
    return true;
}

// Only these names can matter: "connection", "content-length" and
// "transfer-encoding".
inline bool may_be_acted_on(std::size_t name_size) {
    return name_size == 10 || name_size == 14 || name_size == 17;
}

// False if the header is refused. The name holds no space, tab or colon.
[[gnu::cold]] bool take_header(std::string_view name, std::string_view value, request_head& r,
                               header_facts& facts);

// No end of the head within what there is to look at.
[[gnu::cold]] void unfinished(request_head& r, std::size_t size);

// A fault in the line at `line`: refused, but only once the whole head is
// in; until then it is incomplete (or too large), as any other head.
[[gnu::cold]] void refused(request_head& r, const char* data, std::size_t size, const char* line,
                           const char* end);

// Empty lines between requests are allowed: some clients send one after a
// body, and one that counts its body a byte long leaves a bare LF. Before
// the request line nothing can be smuggled, so LF alone is taken there too.
inline const char* skip_empty_lines(const char* p, const char* end) {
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

// The result once a blank line ends the head, `length` bytes from its start.
inline void complete_at(request_head& r, const header_facts& facts, std::size_t length) {
    r.status = head_status::complete;
    r.length = length;
    r.keep_alive = !facts.asked_close && (!r.http10 || facts.asked_keep_alive);
}

#if defined(__SSE2__)
// The marks of sixteen bytes: `low` for every byte at or below CR (the
// line ends, and the tab and rarer control bytes a plain head does
// without), `stop` for colons and spaces.
struct block_marks {
    unsigned low;
    unsigned stop;
};

inline block_marks mark_block(__m128i bytes) {
    const __m128i stop =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')));
    return {low_marks(bytes), static_cast<unsigned>(_mm_movemask_epi8(stop))};
}

// Fewer than sixteen bytes left before end are read as the last sixteen,
// which must lie within the range; the marks of those before p are dropped.
inline block_marks mark_tail(const char* p, const char* end) {
    const auto drop = static_cast<int>(16 - (end - p));
    const block_marks marks = mark_block(load_block(end - 16));
    return {marks.low >> drop, marks.stop >> drop};
}

// The first byte at or below CR in [p, end), or null.
inline const char* find_low(const char* p, const char* end) {
    for (; end - p >= 16; p += 16) {
        const unsigned marks = low_marks(load_block(p));
        if (marks != 0) return p + __builtin_ctz(marks);
    }
    if (p >= end) return nullptr;
    const unsigned marks = low_marks(load_block(end - 16)) >> (16 - (end - p));
    return marks != 0 ? p + __builtin_ctz(marks) : nullptr;
}

// The marks of the first block from p holding a stop or a low byte, and
// that block's start; null if there is none before end.
inline const char* find_stop(const char* p, const char* end, block_marks& marks) {
    for (; end - p >= 16; p += 16) {
        marks = mark_block(load_block(p));
        if ((marks.low | marks.stop) != 0) return p;
    }
    if (p >= end) return nullptr;
    marks = mark_tail(p, end);
    return (marks.low | marks.stop) != 0 ? p : nullptr;
}

// A plain head: no empty lines before it, every line ended by CRLF, no tab
// or other control byte in it, more than sixteen bytes in the range. Each
// line is read from one or two blocks of marks, with no state carried from
// line to line. True with the result in `r` when the head is complete;
// false, with `r` reset, for anything else, which the general path then
// reads from the start: it alone judges what is not plain.
inline bool parse_plain_head(const char* data, const char* end, request_head& r) {
    // Line ends are looked for before the last byte only, so that each one
    // found has the byte of its LF after it.
    const char* const last = end - 1;
    const char* eol = find_low(data, last);
    if (eol == nullptr || !is_crlf(eol) || !read_request_line(data, eol, r)) {
        r = request_head{};
        return false;
    }
    header_facts facts;
    for (;;) {
        const char* const line = eol + 2;
        if (line >= last) break;
        if (*line == '\r') {
            if (line[1] != '\n') break;
            complete_at(r, facts, static_cast<std::size_t>(line + 2 - data));
            return true;
        }
        // The name ends at the first stop or low byte, which must be a colon.
        block_marks marks;
        const char* const block = find_stop(line, last, marks);
        if (block == nullptr) break;
        const int at = __builtin_ctz(marks.low | marks.stop);
        const char* const colon = block + at;
        if (colon == line || *colon != ':') break;
        const unsigned low_after = marks.low >> at;
        eol = low_after != 0 ? colon + __builtin_ctz(low_after) : find_low(block + 16, last);
        if (eol == nullptr || !is_crlf(eol)) break;
        const auto name_size = static_cast<std::size_t>(colon - line);
        if (may_be_acted_on(name_size) &&
            !take_header({line, name_size}, {colon + 1, static_cast<std::size_t>(eol - colon - 1)}, r, facts))
            break;
    }
    r = request_head{};
    return false;
}
#endif

}  // namespace parser_detail

// A plain head is read by parse_plain_head. Any other is scanned once for
// its line ends, which also finds any CR, LF or NUL out of place; the request line and the names are read
// within their lines. A space or tab in a name (a folded continuation line, or a space before the colon)
// names one header to some readers and another to others: refused like an empty name. Every way out returns
// the one result object, which the caller's storage then holds: a copy of it from a local would read whole
// words over fields just written one by one, which stalls.
[[gnu::always_inline]] inline request_head parse_request_head(const char* data, std::size_t size) {
    using namespace parser_detail;
    request_head r;
    const char* const end = data + (size < max_head ? size : max_head);
#if defined(__SSE2__)
    if (size > 16 && parse_plain_head(data, end, r)) return r;
#endif
    const char* line = skip_empty_lines(data, end);
    line_end_finder line_ends(end);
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
    complete_at(r, facts, static_cast<std::size_t>(line + 2 - data));
    return r;
}

}  // namespace examples::http

#endif
