// A bounded FIFO of bytes: what a connection has read but not consumed, or
// has to send but the socket did not take yet. Its capacity is fixed, so a
// peer can never make a connection hold more than that. The storage is
// reserved up front but not touched: pages are used only as bytes arrive.
#ifndef SOCKDISPATCH_BYTE_BUFFER_H
#define SOCKDISPATCH_BYTE_BUFFER_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace sockdispatch {

class byte_buffer {
public:
    explicit byte_buffer(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

    bool empty() const { return begin_ == end_; }
    std::size_t size() const { return end_ - begin_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t room() const { return capacity_ - size(); }

    const char* data() const { return data_.get() + begin_; }
    std::string_view view() const { return {data(), size()}; }

    // Drops n bytes from the front, once they have been sent or parsed.
    void consume(std::size_t n) {
        begin_ += n < size() ? n : size();
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void clear() { begin_ = end_ = 0; }

    // Free space at the back, room() bytes long, for a read or a copy that
    // commit() then makes part of the queue.
    char* space() {
        if (capacity_ - end_ < room()) {  // move the bytes to the front first
            std::memmove(data_.get(), data_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        return data_.get() + end_;
    }
    void commit(std::size_t n) { end_ += n < room() ? n : room(); }

    // Appends all of [p, p + n) or nothing.
    bool append(const char* p, std::size_t n) {
        if (n > room()) return false;
        if (n != 0) std::memcpy(space(), p, n);
        commit(n);
        return true;
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace sockdispatch

#endif
