#include "sockdispatch/host/buffer_pool.h"

#include <new>

namespace sockdispatch {

// Frees the thread's pool when the thread ends. Its own thread_local, kept
// apart from the pool so that reaching the pool never runs its registration.
struct pool_guard {
    ~pool_guard() { buffer_pool::this_thread().finish(); }
};

char* buffer_pool::take_slow(std::size_t capacity, unsigned char& hint) {
    ++blocks_out_;
    for (std::size_t i = 0; i < size_classes; ++i) {
        size_class& c = classes_[i];
        if (c.capacity != capacity) continue;
        hint = static_cast<unsigned char>(i);
        if (c.head == nullptr) break;
        free_block* b = c.head;
        c.head = b->next;
        pooled_bytes_ -= capacity;
        return reinterpret_cast<char*>(b);
    }
    // Operator new, so that a program counting its allocations sees these.
    return static_cast<char*>(::operator new(capacity < smallest ? smallest : capacity));
}

void buffer_pool::release(char* block) { ::operator delete(block); }

void buffer_pool::give_slow(char* block, std::size_t capacity, unsigned char& hint) {
    --blocks_out_;
    if (finished_ || capacity < smallest || pooled_bytes_ + capacity > limit_) {
        release(block);
        return;
    }
    // Its size's list, or one that holds nothing, taken over for this size.
    size_class* free = nullptr;
    for (std::size_t i = 0; i < size_classes; ++i) {
        size_class& c = classes_[i];
        if (c.capacity == capacity || (free == nullptr && c.head == nullptr)) {
            free = &c;
            hint = static_cast<unsigned char>(i);
            if (c.capacity == capacity) break;
        }
    }
    if (free == nullptr) {
        release(block);  // more sizes than lists: this one is not pooled
        return;
    }
    free->capacity = capacity;
    if (!guarded_) {
        guarded_ = true;
        static thread_local pool_guard guard;
        (void)guard;
    }
    push(*free, block);
}

std::size_t buffer_pool::pooled_blocks() const {
    std::size_t n = 0;
    for (const size_class& c : classes_)
        for (const free_block* b = c.head; b != nullptr; b = b->next) ++n;
    return n;
}

void buffer_pool::set_limit(std::size_t bytes) {
    limit_ = bytes;
    for (size_class& c : classes_) {
        while (pooled_bytes_ > limit_ && c.head != nullptr) {
            free_block* b = c.head;
            c.head = b->next;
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
