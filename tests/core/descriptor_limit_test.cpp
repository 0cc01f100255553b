// Descriptors at the edge of an fd_set: with every number below 1024 taken,
// the system hands out 1024, which no pass could ask select about.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "recording_host.h"

namespace {

class descriptor_limit : public channel_test {
protected:
    void SetUp() override {
        channel_test::SetUp();
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 1100)
            GTEST_SKIP() << "hard descriptor limit " << saved_.rlim_max << " is below 1100";
        rlimit raised = saved_;
        if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 1100) raised.rlim_cur = raised.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
        restore_ = true;

        const int null = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(null, 0);
        fillers_.push_back(null);
        for (int fd = 0; fd < 1024; ++fd) {
            if (is_open(fd)) continue;
            ASSERT_EQ(::dup2(null, fd), fd);
            fillers_.push_back(fd);
        }
    }

    void TearDown() override {
        for (int fd : fillers_) ::close(fd);
        if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        channel_test::TearDown();
    }

    // Frees one number below 1024 for the next descriptor.
    void release(int fd) {
        for (auto& f : fillers_)
            if (f == fd) {
                ::close(fd);
                f = -1;
            }
    }

private:
    rlimit saved_{};
    bool restore_ = false;
    std::vector<int> fillers_;
};

TEST_F(descriptor_limit, create_socket_closes_a_descriptor_of_1024_and_fails_with_emfile) {
    recording_host h;
    h.fileno = 5;
    errno = 0;
    EXPECT_FALSE(h.create_socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(h.fileno, 5);
    EXPECT_TRUE(dispatcher::channels.empty());
    EXPECT_TRUE(capture::lines().empty());
    EXPECT_FALSE(is_open(1024)) << "the refused descriptor leaked";

    // The number it was given is free again.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(probe, 1024);
    ::close(probe);
}

TEST_F(descriptor_limit, descriptor_1023_is_the_last_one_registered) {
    release(1023);
    recording_host last;
    ASSERT_TRUE(last.create_socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(last.fileno, 1023);
    EXPECT_EQ(dispatcher::channels, (std::map<int, dispatcher*>{{1023, &last}}));

    const int above = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(above, 1024);
    capture::clear();
    recording_host adopted;
    adopted.set_fileno(above, true);
    EXPECT_EQ(adopted.fileno, 1024);
    EXPECT_TRUE(adopted.connected);
    EXPECT_EQ(dispatcher::channels, (std::map<int, dispatcher*>{{1023, &last}}));
    EXPECT_EQ(capture::lines(),
              std::vector<capture::line>{
                  capture::dbg("dispatcher::add_channel: fd=%d is outside 0..%d, not registered\n",
                               "dispatcher::add_channel: fd=1024 is outside 0..1023, not registered\n")});
    ::close(above);
    last.close();
    dispatcher::delete_closed_channels();
}

// With wide_keys on, 1024 registers, and the select pass leaves it alone:
// never asked, marked or dispatched, the pass's trace byte for byte the one
// of the same map written directly, and the sweep erases it once closed.
TEST_F(descriptor_limit, wide_keys_register_1024_which_the_select_pass_never_asks) {
    struct counted : recording_host {
        bool readable() override {
            ++asked;
            return true;
        }
        int asked = 0;
    };
    release(1023);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(sv[0], 1023);
    ASSERT_EQ(sv[1], 1024);
    recording_host low;
    low.want_read = true;
    low.set_fileno(sv[0], true);
    counted high;

    const auto one_pass = [&] {
        EXPECT_EQ(::write(sv[1], "x", 1), 1);  // the low end becomes readable
        capture::clear();
        timeval none{0, 0};
        dispatcher::poll(&none);
        char sink[8];
        EXPECT_EQ(::read(sv[0], sink, sizeof sink), 1);
        return capture::lines();
    };
    // The same map written directly, as a host could before the switch.
    dispatcher::channels[1024] = &high;
    const std::vector<capture::line> written = one_pass();
    dispatcher::channels.erase(1024);

    dispatcher::wide_keys = true;
    high.set_fileno(sv[1], true);
    dispatcher::wide_keys = false;
    EXPECT_EQ(dispatcher::channels, (std::map<int, dispatcher*>{{1023, &low}, {1024, &high}}));
    EXPECT_EQ(one_pass(), written) << "registered through the switch, the entry changed the pass";
    EXPECT_EQ(high.asked, 0);
    EXPECT_TRUE(high.calls.empty());
    EXPECT_EQ(low.names(), (std::vector<std::string>{"handle_read", "handle_read"}));

    high.close();
    low.close();
    dispatcher::delete_closed_channels();
    EXPECT_TRUE(dispatcher::channels.empty());
}

}  // namespace
