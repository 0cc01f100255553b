// The storage of queues (byte_buffer), kept per thread: a queue takes a
// block with its first byte and gives it back as soon as it is empty again,
// so a connection waiting between messages holds no buffer at all, and a
// busy one reuses the same few blocks, still warm in the cache, with no
// allocation per message. Blocks are kept by exact size (a few sizes: the
// connection options a program uses), on intrusive free lists, up to a
// limit in bytes: what a burst frees beyond it goes back to the heap at
// once, so a burst does not pin memory for the life of the thread.
//
// Per thread rather than per loop: a loop and its connections live on one
// thread, and a queue may outlive its loop (a connection the host owns), so
// the pool must not go with the loop. A thread's pool is freed when the
// thread ends; blocks given back after that are freed at once.
#ifndef SOCKDISPATCH_BUFFER_POOL_H
#define SOCKDISPATCH_BUFFER_POOL_H

#include <cstddef>

namespace sockdispatch {

class buffer_pool {
public:
    // The calling thread's pool.
    static buffer_pool& this_thread();

    // A block for a queue of this capacity: a pooled one, or a new one.
    // `hint` is the queue's own: where its size was found last, so the
    // usual take and give look at one list only.
    char* take(std::size_t capacity, unsigned char& hint) {
        size_class& c = classes_[hint];
        if (c.capacity == capacity && c.head != nullptr) {
            free_block* b = c.head;
            c.head = b->next;
            pooled_bytes_ -= capacity;
            ++blocks_out_;
            return reinterpret_cast<char*>(b);
        }
        return take_slow(capacity, hint);
    }
    // Back from a queue that has become empty (or gone).
    void give(char* block, std::size_t capacity, unsigned char& hint) {
        size_class& c = classes_[hint];
        if (c.capacity == capacity && pooled_bytes_ + capacity <= limit_) {
            push(c, block);
            --blocks_out_;
            return;
        }
        give_slow(block, capacity, hint);
    }

    // Bytes and blocks waiting here for a queue.
    std::size_t pooled_bytes() const { return pooled_bytes_; }
    std::size_t pooled_blocks() const;
    // Blocks that queues of this thread hold now: bytes waiting in them.
    long blocks_out() const { return blocks_out_; }
    // At most this many bytes stay pooled; lowering it frees the excess now.
    std::size_t limit() const { return limit_; }
    void set_limit(std::size_t bytes);
    // Frees every pooled block.
    void trim();

    static constexpr std::size_t default_limit = 1024 * 1024;

private:
    struct free_block {
        free_block* next;
    };
    static constexpr std::size_t unused = ~std::size_t{0};  // no queue's capacity
    struct size_class {
        std::size_t capacity = unused;
        free_block* head = nullptr;
    };
    static constexpr std::size_t size_classes = 4;
    // The smallest block: a free one holds the link of its list.
    static constexpr std::size_t smallest = sizeof(free_block);

    void push(size_class& c, char* block) {
        free_block* b = reinterpret_cast<free_block*>(block);
        b->next = c.head;
        c.head = b;
        pooled_bytes_ += c.capacity;
    }
    char* take_slow(std::size_t capacity, unsigned char& hint);
    void give_slow(char* block, std::size_t capacity, unsigned char& hint);
    static void release(char* block);
    void finish();
    friend struct pool_guard;

    size_class classes_[size_classes];
    std::size_t pooled_bytes_ = 0;
    std::size_t limit_ = default_limit;
    long blocks_out_ = 0;
    bool guarded_ = false;   // freed when the thread ends
    bool finished_ = false;  // the thread is ending: nothing is pooled any more
};

namespace detail {
// Constant-initialised and trivially destroyed, so reaching it costs no
// initialisation check; the thread's end is caught by a guard that the
// first pooled block registers.
inline thread_local buffer_pool this_threads_pool;
}  // namespace detail

inline buffer_pool& buffer_pool::this_thread() { return detail::this_threads_pool; }

}  // namespace sockdispatch

#endif
