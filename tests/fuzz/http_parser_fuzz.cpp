// Fuzzes the example HTTP server's request-head parser. An input is a byte
// stream as a connection might receive it. Each input is checked against
// rules that hold for any bytes, and traps on the first one broken:
//  - the length stays within the bytes looked at, and an incomplete or
//    too large head claims none;
//  - the head ends at the first CRLF CRLF after the empty lines before it,
//    and is incomplete or too large only if there is none within the limit;
//  - every proper prefix of a head is incomplete, and the head alone, in a
//    buffer of its own size, parses the same (so nothing past it is read);
//  - the stream cut into reads at points the input chooses gives the same
//    requests as the stream read whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/http_parser.h"
#include "support/http_stream.h"

namespace {

using examples::http::head_status;
using examples::http::max_head;
using examples::http::parse_request_head;
using examples::http::request_head;

[[noreturn]] void broken(const char* rule, const request_head& r) {
    std::fprintf(stderr, "http_parser_fuzz: %s (%s)\n", rule, http_stream::describe(r).c_str());
    std::abort();
}

// A copy in storage of exactly its size, so that a read past the end is an
// error the sanitizer reports.
request_head parse_copy(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    return parse_request_head(copy.get(), size);
}

// Where the head at the front of the bytes must end: past the first CRLF
// CRLF after the empty lines (CRLF or LF) before it; 0 if there is none.
std::size_t expected_end(std::string_view s) {
    std::size_t start = 0;
    for (;;) {
        if (start < s.size() && s[start] == '\n') {
            ++start;
        } else if (s.substr(start, 2) == "\r\n") {
            start += 2;
        } else {
            break;
        }
    }
    const std::size_t at = s.find("\r\n\r\n", start);
    return at == std::string_view::npos ? 0 : at + 4;
}

void check_one(const std::uint8_t* data, std::size_t size) {
    const request_head r = parse_copy(data, size);
    const std::string_view window(reinterpret_cast<const char*>(data), size < max_head ? size : max_head);
    const std::size_t end = expected_end(window);

    switch (r.status) {
        case head_status::incomplete:
        case head_status::too_large:
            if (r.length != 0) broken("an unfinished head claims bytes", r);
            if (end != 0) broken("a head that ended was not seen", r);
            if ((r.status == head_status::too_large) != (size >= max_head)) broken("the limit misjudged", r);
            return;
        case head_status::complete:
        case head_status::invalid:
            break;
    }
    if (r.length != end) broken("the head does not end at its first blank line", r);
    if (!http_stream::same(parse_copy(data, r.length), r)) broken("the head alone parses otherwise", r);
    // Prefixes: the last one and a few the input picks.
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t n = k == 0 ? r.length - 1 : data[k % r.length] * 31u % r.length;
        if (parse_copy(data, n).status != head_status::incomplete)
            broken("a prefix of a head is not incomplete", r);
    }
}

void check_stream(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    http_stream::reader whole;
    if (!whole.feed(stream))
        broken("the parser broke a rule while the stream was read whole", request_head{});
    // Cut points from the input's own bytes: pieces of 1 to 64 bytes.
    http_stream::reader cut;
    std::uint32_t state = 2166136261u;
    for (std::size_t at = 0; at < size;) {
        state = (state ^ data[at]) * 16777619u;
        const std::size_t n = 1 + (state >> 8) % 64;
        if (!cut.feed(stream.substr(at, n)))
            broken("the parser broke a rule while the stream was read in pieces", request_head{});
        at += n;
    }
    const auto& a = whole.heads();
    const auto& b = cut.heads();
    if (a.size() != b.size())
        broken("a stream cut into pieces gives another number of requests", request_head{});
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!http_stream::same(a[k], b[k])) broken("a stream cut into pieces gives another request", b[k]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_one(data, size);
    check_stream(data, size);
    return 0;
}
