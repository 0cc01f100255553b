// What the host layer's tests share: a loop on a manual clock whose passes
// never wait (a timer due now bounds each select), and real descriptors
// (socketpairs, loopback TCP) for peers; the recording protocol is in probe.h.
// Each test runs in its own process, so the channel map and the signal
// dispositions start fresh.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "probe.h"
#include "recording_host.h"
#include "sockdispatch/host.h"
#include "test_engine.h"

namespace host_tests {

inline int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// The lowest descriptor number free now: with the soft limit set to it, no
// descriptor is left.
inline int lowest_free() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// A loop on a manual clock. Every descriptor a test keeps (`keep`) is closed
// at tear-down; the loop is destroyed first, and then no channel may be
// left registered and no descriptor open that was not open before.
class host_test : public ::testing::Test {
public:
    void SetUp() override {
        dispatcher::channels.clear();
        capture::clear();
        before_ = open_descriptors();
        loop_.emplace(clock, test_support::test_engine());
        tick_ = std::make_unique<timer>(loop().timers(), [] {});
    }

    void TearDown() override {
        tick_.reset();
        loop_.reset();
        EXPECT_TRUE(dispatcher::channels.empty()) << "a test left channels registered";
        dispatcher::channels.clear();
        for (int fd : kept_) ::close(fd);
        EXPECT_EQ(open_descriptors(), before_) << "descriptor leak";
    }

    event_loop& loop() { return *loop_; }
    void destroy_loop() {
        tick_.reset();
        loop_.reset();
    }

    // Passes that never wait: the tick is due now, so select gets no time.
    void pass(int n = 1) {
        for (int i = 0; i < n; ++i) {
            tick_->start(0ns);
            loop().run_once();
        }
    }
    // Moves the clock, then one pass.
    void after(nanoseconds by) {
        clock.advance(by);
        pass();
    }

    int keep(int fd) {
        kept_.push_back(fd);
        return fd;
    }
    // Closes a kept descriptor now.
    void close_kept(int fd, bool reset = false) {
        for (auto& k : kept_)
            if (k == fd) k = -1;
        if (reset)
            close_with_reset(fd);
        else
            ::close(fd);
    }

    // A non-blocking socketpair: the first end for the code under test (not
    // kept: a connection adopts and closes it), the second the test's peer.
    std::pair<int, int> unix_pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        keep(sv[1]);
        return {sv[0], sv[1]};
    }

    // A connected loopback TCP pair the same way round: the first end for the
    // code under test (blocking, as accept gives it), the second the
    // non-blocking peer.
    std::pair<int, int> tcp_pair() {
        const int server = tcp_listener(1);
        EXPECT_GE(server, 0);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port_of(server));
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        ::close(server);
        ::fcntl(client, F_SETFL, O_NONBLOCK);
        keep(client);
        return {accepted, client};
    }

    // A connection the loop owns, not yet opened.
    probe& make(const connection_options& options = {}) { return loop().make<probe>(loop(), options); }
    // One adopting `fd`.
    probe& adopt(int fd, const connection_options& options = {}) {
        probe& p = make(options);
        EXPECT_TRUE(p.adopt(fd));
        return p;
    }
    // Where a probe reports its end (probe::ends_out): it lives as long as
    // the fixture, so also through the loop's destruction at tear-down.
    std::vector<ended>& new_ends() { return ends_.emplace_back(); }

    // Passes until `done` says so, at most `limit`; false if it never did.
    // Each may wait up to 5 ms of real time for a descriptor to become ready
    // (the manual clock does not move, so the tick bounding it never fires):
    // on a loaded machine loopback TCP delivers a little later.
    template <class Done>
    bool pass_until(Done done, int limit = 1000) {
        bool ok = done();
        for (int i = 0; i < limit && !ok; ++i) {
            tick_->start(5ms);
            loop().run_once();
            ok = done();
        }
        tick_->cancel();
        return ok;
    }

    manual_clock clock;

private:
    std::optional<event_loop> loop_;
    std::unique_ptr<timer> tick_;
    std::vector<int> kept_;
    std::deque<std::vector<ended>> ends_;
    int before_ = 0;
};

}  // namespace host_tests
