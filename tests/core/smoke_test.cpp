/*
 * Runs the whole loop over a socket pair: the first read takes two bytes, the second meets end of
 * stream, which closes the channel and ends loop.
 */
#include "fixture.h"

namespace {

struct reader : dispatcher {
    int reads = 0;
    bool readable() override { return true; }
    void handle_read() override {
        char buf[16];
        ++reads;
        recv(buf, sizeof buf, 0);
    }
};

using smoke = channel_test;

TEST_F(smoke, read_then_end_of_stream_ends_the_loop) {
    auto [a, b] = socket_pair();
    reader r;
    r.set_fileno(a, true);
    ASSERT_EQ(::write(b, "hi", 2), 2);
    ::shutdown(b, SHUT_WR);
    dispatcher::loop(nullptr);
    EXPECT_EQ(r.reads, 2);
    EXPECT_TRUE(r.closed);
}

}  // namespace
