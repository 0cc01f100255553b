// A bounded FIFO of bytes: what a connection has read but not consumed, or
// has to send but the socket did not take yet. Its capacity is fixed, so a
// peer can never make a connection hold more than that. It holds storage
// only while it holds bytes: a block from the thread's buffer_pool, taken by
// the first space() and given back once it is empty, so an idle connection's
// queues cost nothing but this object. Capacities stop at 4 GiB - 1: the
// offsets are 32 bits wide, which keeps the object at 24 bytes.
#ifndef SOCKDISPATCH_BYTE_BUFFER_H
#define SOCKDISPATCH_BYTE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "sockdispatch/host/buffer_pool.h"

namespace sockdispatch {

class byte_buffer {
public:
    explicit byte_buffer(std::size_t capacity)
        : capacity_(capacity < UINT32_MAX ? static_cast<std::uint32_t>(capacity) : UINT32_MAX) {}
    ~byte_buffer() { release(); }
    byte_buffer(const byte_buffer&) = delete;
    byte_buffer& operator=(const byte_buffer&) = delete;
    byte_buffer(byte_buffer&& other) noexcept
        : data_(other.data_),
          capacity_(other.capacity_),
          begin_(other.begin_),
          end_(other.end_),
          pool_hint_(other.pool_hint_) {
        other.data_ = nullptr;
        other.begin_ = other.end_ = 0;
    }
    byte_buffer& operator=(byte_buffer&& other) noexcept {
        swap(other);
        return *this;
    }
    void swap(byte_buffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(begin_, other.begin_);
        std::swap(end_, other.end_);
        std::swap(pool_hint_, other.pool_hint_);
    }

    bool empty() const { return begin_ == end_; }
    std::size_t size() const { return end_ - begin_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t room() const { return capacity_ - size(); }
    // A block is held: bytes are queued, or space() was asked for.
    bool holds_storage() const { return data_ != nullptr; }

    // Null while nothing is held.
    const char* data() const { return data_ + begin_; }
    std::string_view view() const { return {data(), size()}; }

    // Drops n bytes from the front, once they have been sent or parsed.
    void consume(std::size_t n) {
        begin_ += static_cast<std::uint32_t>(n < size() ? n : size());
        if (begin_ == end_) clear();
    }
    void clear() {
        begin_ = end_ = 0;
        release();
    }

    // Free space at the back, room() bytes long, for a read or a copy that
    // commit() then makes part of the queue.
    char* space() {
        if (data_ == nullptr) {
            data_ = buffer_pool::this_thread().take(capacity_, pool_hint_);
            return data_;
        }
        if (capacity_ - end_ < room()) {  // move the bytes to the front first
            std::memmove(data_, data_ + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        return data_ + end_;
    }
    // Committing nothing to an empty queue gives its block back.
    void commit(std::size_t n) {
        end_ += static_cast<std::uint32_t>(n < room() ? n : room());
        if (begin_ == end_) release();
    }

    // Appends all of [p, p + n) or nothing.
    bool append(const char* p, std::size_t n) {
        if (n > room()) return false;
        if (n != 0) std::memcpy(space(), p, n);
        commit(n);
        return true;
    }

private:
    void release() {
        if (data_ == nullptr) return;
        buffer_pool::this_thread().give(data_, capacity_, pool_hint_);
        data_ = nullptr;
    }

    char* data_ = nullptr;
    std::uint32_t capacity_;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    unsigned char pool_hint_ = 0;  // where the pool keeps blocks of this size
};

}  // namespace sockdispatch

#endif
