// The default print functions, as a host without its own gets them:
// lifecycle lines always reach stderr; the pass trace only when
// SOCKDISPATCH_TRACE asks for it, one readable line per pass.
#include "sockdispatch/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "sockdispatch/dispatcher.h"
#include "stderr_capture.h"

namespace {

struct reader : dispatcher {
    bool wants_write = false;
    bool closes = false;
    bool readable() override { return true; }
    bool writable() override { return wants_write; }
    void handle_read() override {
        if (closes) close();
    }
};

struct trace_case {
    const char* name;
    const char* value;  // null: unset
    bool traced;
};

void PrintTo(const trace_case& c, std::ostream* os) { *os << c.name; }

class trace_setting : public ::testing::TestWithParam<trace_case> {};

TEST_P(trace_setting, lifecycle_lines_always_and_the_pass_trace_only_when_asked) {
    const trace_case& c = GetParam();
    // Read once, at the first trace call: each test is its own process.
    if (c.value == nullptr)
        ::unsetenv("SOCKDISPATCH_TRACE");
    else
        ::setenv("SOCKDISPATCH_TRACE", c.value, 1);

    int first[2], second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, second), 0);
    ASSERT_EQ(::write(first[1], "x", 1), 1);
    dispatcher idle;
    reader a, b;
    a.closes = true;
    b.wants_write = true;
    const std::string fa = std::to_string(first[0]);
    const std::string fb = std::to_string(second[0]);

    stderr_capture err;
    idle.set_fileno(second[1], true);
    timeval zero{0, 0};
    dispatcher::poll(&zero);  // nothing wanted
    // Only the flag is set: the sweep drops the entry but second[1] stays open, so b sees no end
    // of stream and is not readable in the next pass.
    idle.closed = true;
    a.set_fileno(first[0], true);
    b.set_fileno(second[0], true);
    dispatcher::poll(&zero);  // a reads and closes itself, b is only writable
    // Again only the flag, so b's descriptor gets no closing lines in the expected text.
    b.closed = true;
    dispatcher::poll(&zero);  // sweeps everything
    const std::string text = err.take();

    std::string expected;
    if (c.traced)
        expected +=
            "pass:\n"
            "selecting() on no channels, should be shutting down 0 FD's set\n";
    expected += "Channel being deleted now\n";
    // Three bits for two channels: a and b ask to read, b also to write. select returns 2, as a
    // has the byte to read and b only room to write. a comes first because the map is in key order
    // and its pair was opened earlier, so it got the lower number.
    if (c.traced)
        expected += "pass: r " + fa + " r " + fb + " w " + fb +
                    "\n"
                    "calling select() with 3 FD's set\n"
                    "select : 2, channels.size() 2\n"
                    "closing channel #" +
                    fa + "\n";
    // Printed with and without the trace, unlike the "closing channel" line just before it.
    expected += "Fileno " + fa + " closed properly\n";
    // The third pass sweeps a, which closed itself, and b, which was marked by hand.
    expected += "Channel being deleted now\nChannel being deleted now\n";
    if (c.traced) expected += "socket map is empty, should be shutting down\n";
    EXPECT_EQ(text, expected);
    // The bell and backspace that the pass hands to the trace function around its interest
    // questions must not reach stderr as raw characters.
    EXPECT_EQ(text.find_first_of("\a\b"), std::string::npos);

    ::close(first[1]);
    ::close(second[0]);
    ::close(second[1]);
}

// An empty value and 0 count as off, just like an unset variable; 1 and yes both switch the trace
// on.
INSTANTIATE_TEST_SUITE_P(values, trace_setting,
                         ::testing::Values(trace_case{"unset", nullptr, false},
                                           trace_case{"empty", "", false}, trace_case{"zero", "0", false},
                                           trace_case{"one", "1", true}, trace_case{"word", "yes", true}),
                         [](const ::testing::TestParamInfo<trace_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
