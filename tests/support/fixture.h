// Each test runs in its own process (gtest_discover_tests), so the
// process-wide channel map starts empty. The fixture hands out non-blocking
// socketpairs, closes what it handed out, and checks that the map ends empty
// and that no descriptor leaked.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "capture.h"
#include "sockdispatch/dispatcher.h"

class channel_test : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher::channels.clear();
        capture::clear();
        open_before_ = count_open_descriptors();
    }

    void TearDown() override {
        EXPECT_TRUE(dispatcher::channels.empty()) << "a test left channels registered";
        dispatcher::channels.clear();
        for (int fd : owned_) ::close(fd);  // EBADF for those a test closed itself
        EXPECT_EQ(count_open_descriptors(), open_before_) << "descriptor leak";
    }

    // A connected non-blocking stream pair; both ends are closed at tear-down.
    std::pair<int, int> socket_pair(int type = SOCK_STREAM) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, sv), 0);
        own(sv[0]);
        own(sv[1]);
        return {sv[0], sv[1]};
    }

    // A number that was a descriptor a moment ago and is not open now.
    int closed_descriptor() {
        const int fd = socket_pair().first;
        ::close(fd);
        disown(fd);
        return fd;
    }

    // Closes `fd` at tear-down unless the test already did.
    int own(int fd) {
        owned_.push_back(fd);
        return fd;
    }

    // Forgets a descriptor the code under test closed, so tear-down does not
    // close a number the system may have handed out again.
    void disown(int fd) {
        for (auto& owned : owned_)
            if (owned == fd) owned = -1;
    }

    static int count_open_descriptors() {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) ++n;
        return n;
    }

private:
    std::vector<int> owned_;
    int open_before_ = 0;
};
