// The answer to one HTTP/1.x request, read from the bytes a connection has
// taken so far: the status line, the headers, then the body, framed by
// Content-Length, by chunks or by the end of the stream. Knows nothing of
// sockets: feed it what has come, keep what it did not use in front of what
// comes next, and tell it when the stream has ended.
#ifndef SOCKDISPATCH_EXAMPLES_GET_RESPONSE_PARSER_H
#define SOCKDISPATCH_EXAMPLES_GET_RESPONSE_PARSER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace examples::get {

// A connection's input must hold more than the largest of these: a head or
// a line is taken only whole.
struct response_limits {
    std::size_t max_head = 16 * 1024;      // status line through the blank line
    std::size_t max_chunk_line = 1024;     // a chunk's size with its extensions
    std::size_t max_trailers = 16 * 1024;  // the trailer lines after the last chunk
    unsigned max_interim = 16;             // 1xx answers before the final one
};

enum class framing : unsigned char { none, length, chunked, until_close };

enum class fault : unsigned char {
    none,
    malformed,    // bytes no HTTP/1.x answer holds
    too_large,    // a head, a chunk line or the trailers over their limit
    unsupported,  // well-formed, but this client cannot read it (a coding it did not ask for)
    truncated,    // the stream ended before the answer did
};

struct header_field {
    std::string name;   // as sent
    std::string value;  // without the white space around it
};

class response_parser {
public:
    enum class state : unsigned char { head, body, done, failed };

    explicit response_parser(const response_limits& limits = {}) : limits_(limits) {}

    // Takes what it can from the front of `data`, appending body bytes to
    // `body`, and returns how many bytes it used; what is left (an
    // unfinished head or line) must be passed again, as it was, with more
    // behind it. Uses nothing once done or failed.
    std::size_t feed(std::string_view data, std::string& body);
    // The peer ended the stream: an until-close body is done then; anything
    // else unfinished is truncated.
    void finish();

    state current() const { return state_; }
    bool head_complete() const { return head_done_; }
    fault failure() const { return fault_; }
    const std::string& error() const { return error_; }

    // The final answer's head, once complete.
    int status() const { return status_; }
    int minor_version() const { return minor_; }
    const std::string& reason() const { return reason_; }
    const std::vector<header_field>& headers() const { return headers_; }
    // The first header of that name (in any case), or null.
    const std::string* header(std::string_view name) const;
    framing body_framing() const { return framing_; }
    std::uint64_t content_length() const { return length_; }
    std::uint64_t body_size() const { return body_size_; }
    unsigned interim_answers() const { return interim_; }

private:
    enum class step : unsigned char {
        head,
        length,
        chunk_size,
        chunk_data,
        chunk_end,
        trailers,
        until_close
    };

    std::size_t take_head(std::string_view data);
    std::size_t take_chunk_size(std::string_view data);
    std::size_t take_chunk_end(std::string_view data);
    std::size_t take_trailers(std::string_view data);
    bool read_status_line(std::string_view line);
    bool read_header(std::string_view line, bool trailer);
    bool decide_framing();
    void fail(fault kind, std::string text);

    response_limits limits_;
    state state_ = state::head;
    step step_ = step::head;
    fault fault_ = fault::none;
    std::string error_;
    bool head_done_ = false;
    int status_ = 0;
    int minor_ = 0;
    std::string reason_;
    std::vector<header_field> headers_;
    framing framing_ = framing::none;
    std::uint64_t length_ = 0;
    std::uint64_t left_ = 0;  // of the body by length, or of the chunk
    std::uint64_t body_size_ = 0;
    std::size_t head_read_ = 0;  // of the head the caller keeps in front: the lines read so far
    std::size_t trailer_bytes_ = 0;
    unsigned interim_ = 0;
};

const char* to_string(fault f);

}  // namespace examples::get

#endif
