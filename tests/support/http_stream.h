// A byte stream read the way the example HTTP server reads a connection:
// request heads one after another, each body skipped, until a head it
// refuses. What it read is the list of parsed heads, so two readings of the
// same stream, fed in different pieces, can be compared.
#ifndef SOCKDISPATCH_TESTS_HTTP_STREAM_H
#define SOCKDISPATCH_TESTS_HTTP_STREAM_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_answers.h"
#include "http/http_parser.h"

namespace http_stream {

using examples::http::head_status;
using examples::http::request_head;

inline bool same(const request_head& a, const request_head& b) {
    if (a.status != b.status || a.length != b.length) return false;
    if (a.status != head_status::complete) return true;
    return a.head == b.head && a.http10 == b.http10 && a.keep_alive == b.keep_alive &&
           a.chunked == b.chunked && a.content_length == b.content_length;
}

inline std::string describe(const request_head& r) {
    static const char* const names[] = {"incomplete", "complete", "invalid", "too_large"};
    std::string s = names[static_cast<int>(r.status)];
    s += " length " + std::to_string(r.length);
    if (r.status == head_status::complete) {
        s += r.head ? " HEAD" : "";
        s += r.http10 ? " 1.0" : " 1.1";
        s += r.keep_alive ? " keep-alive" : " close";
        s += r.chunked ? " chunked" : "";
        s += " body " + std::to_string(r.content_length);
    }
    return s;
}

class reader {
public:
    // Takes the next piece of the stream and parses what it completes.
    // Returns false if the parser broke a rule of its own: an incomplete
    // head that claims bytes, or a length past the bytes it was given.
    bool feed(std::string_view piece) {
        buffer_.append(piece);
        while (!stopped_) {
            const std::size_t skip = body_left_ < buffer_.size() ? body_left_ : buffer_.size();
            buffer_.erase(0, skip);
            body_left_ -= skip;
            if (body_left_ > 0) return true;
            const request_head r = examples::http::parse_request_head(buffer_.data(), buffer_.size());
            if (r.length > buffer_.size() || r.length > examples::http::max_head) return false;
            if (r.status == head_status::incomplete) return r.length == 0;
            if (r.status == head_status::too_large && r.length != 0) return false;
            heads_.push_back(r);
            stopped_ = !examples::http::served(r);  // the server closes after a refusal
            buffer_.erase(0, r.length);
            body_left_ = r.content_length;
        }
        return true;
    }

    const std::vector<request_head>& heads() const { return heads_; }

private:
    std::string buffer_;
    unsigned long body_left_ = 0;
    bool stopped_ = false;
    std::vector<request_head> heads_;
};

}  // namespace http_stream

#endif
