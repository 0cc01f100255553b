// Framing over buffered input: where the next frame ends, without copying.
// The caller looks at the frame in place and then consumes `length` bytes.
#ifndef SOCKDISPATCH_FRAMING_H
#define SOCKDISPATCH_FRAMING_H

#include <cstddef>
#include <string_view>

namespace sockdispatch {

enum class frame_status {
    complete,    // a whole frame is buffered
    incomplete,  // not yet: wait for more input
    too_long,    // no delimiter within the limit: the peer broke the protocol
};

struct frame {
    frame_status status = frame_status::incomplete;
    std::size_t body = 0;    // the frame's content, without its delimiter
    std::size_t length = 0;  // what to consume: the body and its delimiter
};

// Up to and including `delimiter` ("\n", "\r\n", ...), with at most
// `max_body` bytes before it. Too long as soon as more than max_body bytes
// are buffered without the delimiter starting within them.
frame frame_until(std::string_view buffered, std::string_view delimiter, std::size_t max_body);

// Exactly n bytes.
inline frame frame_exactly(std::string_view buffered, std::size_t n) {
    if (buffered.size() < n) return {};
    return {frame_status::complete, n, n};
}

}  // namespace sockdispatch

#endif
