// Counts every allocation of the process with a replaced global operator
// new and delete (all forms), in a binary of its own. A steady pass must
// allocate nothing, with events dispatched or not, and a sweep must free the
// map nodes of the entries it erases and nothing else.
//
// The print functions here only count: the recording test double allocates
// for every line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "sockdispatch/diagnostics.h"
#include "sockdispatch/dispatcher.h"

namespace {

// Plain counters: the replaced operators must not allocate themselves.
bool counting = false;
long allocations = 0;
long deallocations = 0;
constexpr int kept = 64;
void* allocated_blocks[kept];
void* freed_blocks[kept];

void* note_allocation(void* p) {
    if (counting && p != nullptr) {
        if (allocations < kept) allocated_blocks[allocations] = p;
        ++allocations;
    }
    return p;
}

void* plain(std::size_t n) { return note_allocation(std::malloc(n != 0 ? n : 1)); }

void* aligned(std::size_t n, std::align_val_t alignment) {
    void* p = nullptr;
    std::size_t a = static_cast<std::size_t>(alignment);
    if (a < sizeof(void*)) a = sizeof(void*);
    if (::posix_memalign(&p, a, n != 0 ? n : 1) != 0) p = nullptr;
    return note_allocation(p);
}

void release(void* p) {
    if (p == nullptr) return;
    if (counting) {
        if (deallocations < kept) freed_blocks[deallocations] = p;
        ++deallocations;
    }
    std::free(p);
}

void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

int deleted_lines = 0;

}  // namespace

void* operator new(std::size_t n) { return or_throw(plain(n)); }
void* operator new[](std::size_t n) { return or_throw(plain(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned(n, a);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

void srv_dbgprintf(const char* format, ...) {
    if (std::strcmp(format, "Channel being deleted now\n") == 0) ++deleted_lines;
}
void srv_internal_dbgprintf(const char*, ...) {}

namespace {

// Pre-allocated: hooks move one byte at a time through these.
char inbox[64];
const char outbox[] = "x";
long reads = 0;
long writes = 0;
long ends = 0;

// What each channel asks for, by its index modulo 5.
enum kind { reader, writer, both, idle_reader, silent };

struct channel : dispatcher {
    kind k = silent;
    bool readable() override { return k == reader || k == both || k == idle_reader; }
    bool writable() override { return k == writer || k == both; }
    void handle_read() override {
        if (recv(inbox, 1, 0) > 0) ++reads;
    }
    void handle_write() override {
        if (send(outbox, 1, 0) == 1) ++writes;
    }
    void handle_close() override {  // end of stream: close the descriptor too
        ++ends;
        close();
    }
};

class allocations_per_pass : public ::testing::Test {
protected:
    static constexpr int count = 50;
    static constexpr int pending_bytes = 200;

    void SetUp() override {
        // A memory checker may put its own operator new in place of ours.
        start_counting();
        delete new int(0);
        stop_counting();
        if (allocations != 1 || deallocations != 1) GTEST_SKIP() << "operator new is not the one counting";

        dispatcher::channels.clear();
        for (int i = 0; i < count; ++i) {
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
            peers_[i] = sv[1];
            channels_[i].k = static_cast<kind>(i % 5);
            if (channels_[i].k == reader || channels_[i].k == both) {
                char bytes[pending_bytes] = {};
                ASSERT_EQ(::write(sv[1], bytes, sizeof bytes), pending_bytes);
            }
            // Each new key costs its map node, and nothing else.
            start_counting();
            channels_[i].set_fileno(sv[0], true);
            stop_counting();
            ASSERT_EQ(allocations, 1) << "registering channel " << i;
            node_[i] = allocated_blocks[0];
        }
    }

    void TearDown() override {
        dispatcher::channels.clear();
        for (int i = 0; i < count; ++i) {
            if (!channels_[i].closed) ::close(channels_[i].fileno);
            ::close(peers_[i]);
        }
    }

    static void start_counting() {
        allocations = 0;
        deallocations = 0;
        counting = true;
    }
    static void stop_counting() { counting = false; }

    // Returns the bytes taken off the writers' peers.
    long drain_peers() {
        static char sink[64];
        long drained = 0;
        for (int i = 0; i < count; ++i) {
            if (channels_[i].k != writer && channels_[i].k != both) continue;
            const ssize_t n = ::read(peers_[i], sink, sizeof sink);
            if (n > 0) drained += n;
        }
        return drained;
    }

    static void pass() {
        no_wait_ = timeval{0, 0};
        dispatcher::poll(&no_wait_);
    }

    channel channels_[count];
    int peers_[count] = {};
    void* node_[count] = {};
    static timeval no_wait_;
};

timeval allocations_per_pass::no_wait_;

TEST_F(allocations_per_pass, steady_passes_allocate_nothing_with_or_without_events) {
    pass();  // warm-up
    drain_peers();
    reads = writes = 0;

    long drained = 0;
    start_counting();
    for (int i = 0; i < 100; ++i) {
        pass();
        drained += drain_peers();  // keeps the writers writable: a send buffer holds few one-byte packets
    }
    stop_counting();

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(deallocations, 0);
    // Every pass really dispatched: 10 readers and 10 two-way channels read
    // a byte each, 10 writers and the 10 two-way channels wrote one.
    EXPECT_EQ(reads, 100 * 20);
    EXPECT_EQ(writes, 100 * 20);
    EXPECT_EQ(drained, writes);
    EXPECT_EQ(dispatcher::channels.size(), static_cast<std::size_t>(count));
}

TEST_F(allocations_per_pass, a_sweep_frees_the_erased_nodes_and_nothing_else) {
    pass();  // warm-up
    // The idle readers' peers hang up: end of stream in the next pass.
    for (int i = idle_reader; i < count; i += 5) ASSERT_EQ(::shutdown(peers_[i], SHUT_WR), 0);

    start_counting();
    pass();
    stop_counting();
    EXPECT_EQ(allocations, 0) << "the pass that ends 10 channels";
    EXPECT_EQ(deallocations, 0) << "the pass that ends 10 channels";
    EXPECT_EQ(ends, 10);

    start_counting();
    pass();
    stop_counting();
    EXPECT_EQ(allocations, 0) << "the pass that sweeps them";
    ASSERT_EQ(deallocations, 10) << "the pass that sweeps them";
    std::set<void*> expected;
    for (int i = idle_reader; i < count; i += 5) expected.insert(node_[i]);
    EXPECT_EQ(std::set<void*>(freed_blocks, freed_blocks + deallocations), expected);
    EXPECT_EQ(deleted_lines, 10);
    EXPECT_EQ(dispatcher::channels.size(), static_cast<std::size_t>(count - 10));
}

}  // namespace
