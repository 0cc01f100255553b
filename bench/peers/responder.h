// The HTTP/1.1 plaintext responder every benchmark server shares: the same
// buffers and the same parsing, so that only the event loop differs. A loop
// reads into `read_space`, hands the count to `consume`, and writes
// `pending` out, reporting what went with `sent`.
#ifndef BENCH_RESPONDER_H
#define BENCH_RESPONDER_H

#include <cstddef>
#include <cstring>

namespace bench {

inline constexpr char response[] =
    "HTTP/1.1 200 OK\r\n"
    "Server: b\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "\r\n"
    "Hello, World!";
inline constexpr std::size_t response_size = sizeof response - 1;

class responder {
public:
    char* read_space() { return in_ + in_used_; }
    std::size_t read_room() const { return sizeof in_ - in_used_; }

    // Answers every complete request now in the input, as far as the output
    // has room; what is left waits for the next call. False on a request
    // that can never complete (its header fills the whole input buffer).
    bool consume(std::size_t n) {
        in_used_ += n;
        return answer();
    }

    // Interest: read while both buffers have room, write while output waits.
    bool wants_read() const { return read_room() > 0 && sizeof out_ - out_end_ >= response_size; }
    bool wants_write() const { return out_end_ > out_begin_; }

    const char* pending() const { return out_ + out_begin_; }
    std::size_t pending_size() const { return out_end_ - out_begin_; }
    // After a write: drops what went and answers what waited for room.
    bool sent(std::size_t n) {
        out_begin_ += n;
        if (out_begin_ < out_end_) return true;
        out_begin_ = out_end_ = 0;
        return in_used_ == 0 || answer();
    }

private:
    bool answer() {
        std::size_t at = 0;
        while (sizeof out_ - out_end_ >= response_size) {
            const char* end = find_header_end(in_ + at, in_used_ - at);
            if (end == nullptr) break;
            std::memcpy(out_ + out_end_, response, response_size);
            out_end_ += response_size;
            at = static_cast<std::size_t>(end - in_);
        }
        if (at > 0) {
            std::memmove(in_, in_ + at, in_used_ - at);
            in_used_ -= at;
        }
        return in_used_ < sizeof in_;
    }

    // One past the blank line that ends a request header, or null.
    static const char* find_header_end(const char* p, std::size_t n) {
        const char* const end = p + n;
        while (n >= 4) {
            const void* cr = std::memchr(p, '\r', n - 3);
            if (cr == nullptr) return nullptr;
            const char* c = static_cast<const char*>(cr);
            if (c[1] == '\n' && c[2] == '\r' && c[3] == '\n') return c + 4;
            p = c + 1;
            n = static_cast<std::size_t>(end - p);
        }
        return nullptr;
    }

    char in_[16384];
    std::size_t in_used_ = 0;
    char out_[32768];
    std::size_t out_begin_ = 0;
    std::size_t out_end_ = 0;
};

}  // namespace bench

#endif
