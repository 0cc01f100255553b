#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    // A write to a reset peer must come back as EPIPE, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
