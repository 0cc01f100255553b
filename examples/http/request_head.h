// Parsing a request head: the request line and the header lines.
#ifndef SOCKDISPATCH_EXAMPLES_REQUEST_HEAD_H
#define SOCKDISPATCH_EXAMPLES_REQUEST_HEAD_H

#include <string_view>

namespace examples {

struct request {
    bool valid = false;
    bool head = false;    // HEAD: the answer has no body
    bool http10 = false;  // HTTP/1.0: closes unless asked to keep alive
    bool keep_alive = true;
    bool chunked = false;  // a chunked body, which this server does not read
    unsigned long content_length = 0;
};

// `text` is the head without its blank line: request line and header lines,
// each ending in CRLF.
request parse_head(std::string_view text);

}  // namespace examples

#endif
