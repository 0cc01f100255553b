#include "sockdispatch/host/buffer_pool.h"

#include <new>

namespace sockdispatch {

// Frees the thread's pool when the thread ends. Its own thread_local, kept
// apart from the pool so that reaching the pool never runs its registration.
struct pool_guard {
    ~pool_guard() { buffer_pool::this_thread().finish(); }
};

char* buffer_pool::take_new(std::size_t capacity) {
    // Operator new, so that a program counting its allocations sees these.
    return static_cast<char*>(::operator new(capacity < smallest ? smallest : capacity));
}

void buffer_pool::release(char* block) { ::operator delete(block); }

void buffer_pool::give_slow(char* block, std::size_t capacity) {
    if (finished_ || capacity < smallest || pooled_bytes_ + capacity > limit_) {
        release(block);
        return;
    }
    // A size not seen yet takes a class that holds nothing.
    for (size_class& c : classes_) {
        if (c.count == 0) {
            c.capacity = capacity;
            if (!guarded_) {
                guarded_ = true;
                static thread_local pool_guard guard;
                (void)guard;
            }
            push(c, block);
            return;
        }
    }
    release(block);  // more sizes than classes: this one is not pooled
}

std::size_t buffer_pool::pooled_blocks() const {
    std::size_t n = 0;
    for (const size_class& c : classes_) n += c.count;
    return n;
}

void buffer_pool::set_limit(std::size_t bytes) {
    limit_ = bytes;
    for (size_class& c : classes_) {
        while (pooled_bytes_ > limit_ && c.head != nullptr) {
            free_block* b = c.head;
            c.head = b->next;
            --c.count;
            pooled_bytes_ -= c.capacity;
            release(reinterpret_cast<char*>(b));
        }
    }
}

void buffer_pool::trim() {
    const std::size_t kept = limit_;
    set_limit(0);
    limit_ = kept;
}

void buffer_pool::finish() {
    set_limit(0);  // and every later give takes the slow way, which frees
    finished_ = true;
}

}  // namespace sockdispatch
