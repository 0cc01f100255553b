// Failures loopback sockets do not produce, injected at the system-call
// seam: a send or receive failing with an error other than a reset, a
// connect failing at once, and accept errors the listener steps over.
#include <string>
#include <vector>

#include "faults.h"
#include "host_test.h"

namespace host_tests {
namespace {

class seam : public host_test {
public:
    void SetUp() override {
        host_test::SetUp();
        faults::reset();
    }
    void TearDown() override {
        EXPECT_EQ(faults::pending(), 0) << "an injected outcome was never taken";
        faults::reset();
        host_test::TearDown();
    }
};

TEST_F(seam, a_send_or_receive_failing_otherwise_ends_with_failed_and_its_errno) {
    struct row {
        const char* name;
        faults::call what;
        int err;
    };
    const row rows[] = {
        {"receive", faults::call::read, EIO},
        {"send", faults::call::send, ENOBUFS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto [fd, peer] = unix_pair();
        probe& p = adopt(fd);
        std::vector<ended>& ends = new_ends();
        p.ends_out = &ends;
        faults::inject(faults::fail(r.what, r.err));
        if (r.what == faults::call::read) {
            ASSERT_EQ(::write(peer, "x", 1), 1);
            pass();
        } else {
            p.write("x");
        }
        EXPECT_EQ(ends, (std::vector<ended>{{close_reason::failed, r.err}}));
        pass();
        EXPECT_EQ(ends.size(), 1u);
    }
}

TEST_F(seam, a_connect_failing_at_once_is_reported_as_connect_failed) {
    probe& p = make();
    std::vector<ended>& ends = new_ends();
    p.ends_out = &ends;
    faults::inject(faults::fail(faults::call::connect, ENETUNREACH));
    EXPECT_TRUE(p.connect_to("127.0.0.1", 9)) << "an attempt was started";
    EXPECT_EQ(ends, (std::vector<ended>{{close_reason::connect_failed, ENETUNREACH}}));
    EXPECT_FALSE(faults::is_open(p.fileno));
    EXPECT_EQ(p.connects, 0);
}

TEST_F(seam, accept_steps_over_a_connection_that_went_away) {
    std::vector<probe*> made;
    listener l(loop(), [&]() -> std::unique_ptr<connection> {
        auto p = std::make_unique<probe>(loop());
        made.push_back(p.get());
        return p;
    });
    std::string error;
    ASSERT_TRUE(l.open("127.0.0.1", 0, error)) << error;
    const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(static_cast<unsigned short>(l.port()));
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    faults::inject(faults::fail(faults::call::accept, ECONNABORTED));
    faults::inject(faults::fail(faults::call::accept, EINTR));
    EXPECT_TRUE(pass_until([&] { return faults::pending() == 0; }, 200));
    EXPECT_EQ(made.size(), 1u) << "gave up on the backlog after an error it can step over";
    EXPECT_EQ(l.stats().accepted, 1u);
}

}  // namespace
}  // namespace host_tests
