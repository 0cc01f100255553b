// Queues hold storage only while they hold bytes: a connection between
// messages holds no block of the thread's buffer_pool, whichever way its
// protocol reads and writes, and the pool keeps no more than its limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "host_test.h"
#include "probe.h"
#include "scripted_transport.h"

namespace host_tests {
namespace {

buffer_pool& pool() { return buffer_pool::this_thread(); }

// Answers each whole line with itself, as a request-answer protocol would;
// a line under way stays in the input.
std::size_t line_end(const probe& p) {
    const std::size_t at = p.input().find('\n');
    return at == std::string_view::npos ? 0 : at + 1;
}

void answer_by_copy(probe& p) {
    const std::size_t n = line_end(p);
    if (n != 0 && p.write(p.input().data(), n)) p.consume(n);
}

void answer_by_moving_input(probe& p) {
    const std::size_t n = line_end(p);
    if (n != 0) p.write_input(n);
}

// As the HTTP example does: the output's space is taken before it is known
// whether a whole request is there, and nothing may be committed.
void answer_in_place(probe& p) {
    char* out = p.output_space();
    const std::size_t n = line_end(p);
    if (n != 0) std::memcpy(out, p.input().data(), n);
    p.commit_output(n);
    p.consume(n);
}

struct idle_case {
    const char* name;
    void (*answer)(probe&);
    bool through_transport;
};

void PrintTo(const idle_case& c, std::ostream* os) { *os << c.name; }

class idle_connection : public host_test, public ::testing::WithParamInterface<idle_case> {};

TEST_P(idle_connection, holds_no_buffer_once_its_answer_has_gone_out) {
    const idle_case& c = GetParam();
    connection_options options;
    options.input_capacity = options.output_capacity = 4096;  // write_input moves, not copies
    const long before = pool().blocks_out();
    auto [fd, peer] = unix_pair();
    probe& p = make(options);
    scripted* layer = nullptr;
    if (c.through_transport) {
        auto t = std::make_unique<scripted>();
        layer = t.get();
        // A readiness that brings no record: the read comes back empty-handed.
        t->reads.push_back({transport_status::want_read, 0, 0});
        ASSERT_TRUE(p.set_transport(std::move(t)));
    }
    ASSERT_TRUE(p.adopt(fd));
    p.data = c.answer;

    for (int request = 0; request < 3; ++request) {
        ASSERT_EQ(::write(peer, "GET", 3), 3);
        if (layer != nullptr && request == 0) {
            pass();  // the read that brings nothing gives back the block it took
            ASSERT_EQ(layer->read_calls, 1);
            EXPECT_TRUE(p.input().empty());
            EXPECT_EQ(pool().blocks_out() - before, 0);
        }
        ASSERT_TRUE(pass_until([&] { return p.input().size() == 3; }));
        EXPECT_EQ(pool().blocks_out() - before, 1) << "the request under way is kept";
        ASSERT_EQ(::write(peer, " /\n", 3), 3);
        std::string answer;
        ASSERT_TRUE(pass_until([&] {
            answer += read_available(peer).bytes;
            return answer.size() >= 6;
        }));
        EXPECT_EQ(answer, "GET /\n");
        EXPECT_TRUE(p.input().empty());
        EXPECT_EQ(p.output_size(), 0u);
        EXPECT_EQ(pool().blocks_out() - before, 0) << "request " << request;
    }
    EXPECT_EQ(p.state(), phase::open);
    p.close_now();
}

INSTANTIATE_TEST_SUITE_P(protocols, idle_connection,
                         ::testing::Values(idle_case{"copying_write", answer_by_copy, false},
                                           idle_case{"moving_input", answer_by_moving_input, false},
                                           idle_case{"in_place", answer_in_place, false},
                                           idle_case{"in_place_through_a_transport", answer_in_place, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The queue itself: bounded, all or nothing, the whole room usable after the
// front was consumed, and a block held only while bytes (or a space()) are.
TEST(byte_buffer, a_bounded_fifo_that_holds_a_block_only_while_it_holds_bytes) {
    const long out = pool().blocks_out();
    byte_buffer b(8);
    EXPECT_FALSE(b.holds_storage());
    EXPECT_EQ(b.data(), nullptr);
    ASSERT_TRUE(b.append("abcdef", 6));
    EXPECT_EQ(pool().blocks_out() - out, 1);
    EXPECT_FALSE(b.append("xyz", 3)) << "more than the room";
    EXPECT_EQ(b.view(), "abcdef") << "a refused append wrote part of itself";
    b.consume(4);
    ASSERT_EQ(b.room(), 6u);
    // The room is one run at the back, the bytes still queued moved ahead of it.
    std::memcpy(b.space(), "123456", 6);
    b.commit(6);
    EXPECT_EQ(b.view(), "ef123456");
    EXPECT_EQ(b.room(), 0u);
    b.consume(100);
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(b.holds_storage()) << "emptied by consume";
    EXPECT_EQ(pool().blocks_out() - out, 0);

    ASSERT_NE(b.space(), nullptr);
    EXPECT_TRUE(b.holds_storage());
    b.commit(0);
    EXPECT_FALSE(b.holds_storage()) << "committing nothing to an empty queue";

    ASSERT_TRUE(b.append("moved", 5));
    byte_buffer c(std::move(b));
    EXPECT_EQ(c.view(), "moved");
    EXPECT_FALSE(b.holds_storage());
    EXPECT_TRUE(b.empty());
    c.clear();
    EXPECT_EQ(pool().blocks_out() - out, 0);

    if (sizeof(std::size_t) > 4) {
        const byte_buffer huge(std::size_t{1} << 33);
        EXPECT_EQ(huge.capacity(), std::size_t{UINT32_MAX}) << "capacities stop at 4 GiB - 1";
    }
}

class pool_limit : public host_test {
protected:
    void TearDown() override {
        pool().set_limit(buffer_pool::default_limit);
        host_test::TearDown();
    }
};

// Eight connections each hold a request under way at once, then all are
// answered: what comes back beyond the limit is freed.
TEST_F(pool_limit, keeps_no_more_than_its_limit_after_a_burst) {
    constexpr std::size_t capacity = 4096;
    constexpr int connections = 8;
    const struct {
        std::size_t limit;
        std::size_t kept;  // blocks pooled after the burst
    } cases[] = {
        {0, 0},
        {capacity - 1, 0},
        {capacity, 1},
        {3 * capacity + 100, 3},
        {64 * capacity, connections + 1}};  // the inputs, and the one output each answer took in turn
    connection_options options;
    options.input_capacity = options.output_capacity = capacity;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        pool().trim();
        pool().set_limit(c.limit);
        int peers[connections];
        probe* probes[connections];
        for (int i = 0; i < connections; ++i) {
            auto [fd, peer] = unix_pair();
            peers[i] = peer;
            probes[i] = &adopt(fd, options);
            probes[i]->data = answer_by_copy;
            ASSERT_EQ(::write(peer, "half", 4), 4);
        }
        ASSERT_TRUE(pass_until([&] {
            for (probe* p : probes)
                if (p->input().size() != 4) return false;
            return true;
        }));
        EXPECT_EQ(pool().blocks_out(), connections);
        for (int fd : peers) ASSERT_EQ(::write(fd, "\n", 1), 1);
        int answered = 0;
        ASSERT_TRUE(pass_until([&] {
            for (int fd : peers) answered += static_cast<int>(read_available(fd).bytes.size()) / 5;
            return answered == connections;
        }));
        EXPECT_EQ(pool().blocks_out(), 0);
        EXPECT_EQ(pool().pooled_blocks(), c.kept);
        EXPECT_LE(pool().pooled_bytes(), c.limit);
        for (probe* p : probes) p->close_now();
        pass();
    }
    // Lowering the limit gives back what stands above it at once.
    pool().trim();
    pool().set_limit(64 * capacity);
    byte_buffer a(capacity), b(capacity);
    ASSERT_TRUE(a.append("x", 1));
    ASSERT_TRUE(b.append("y", 1));
    a.clear();
    b.clear();
    EXPECT_EQ(pool().pooled_blocks(), 2u);
    pool().set_limit(capacity);
    EXPECT_EQ(pool().pooled_blocks(), 1u);
    EXPECT_LE(pool().pooled_bytes(), capacity);
}

}  // namespace
}  // namespace host_tests
