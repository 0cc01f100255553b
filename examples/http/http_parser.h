// The head of an HTTP/1.x request, parsed from the bytes a connection has
// read so far. Knows nothing of sockets: a function over a byte range that
// finds the end of the head and reads the request line and the headers in
// one scan.
#ifndef SOCKDISPATCH_EXAMPLES_HTTP_PARSER_H
#define SOCKDISPATCH_EXAMPLES_HTTP_PARSER_H

#include <cstddef>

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
request_head parse_request_head(const char* data, std::size_t size);

}  // namespace examples::http

#endif
