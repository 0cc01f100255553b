// The library's default print functions with the trace switched on: whole
// lines reach stderr as they are, also when a hook prints while the pass is
// gathering its interest line, and after a hook has thrown out of the pass.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "sockdispatch/dispatcher.h"
#include "stderr_capture.h"

namespace {

// Runs the case's hook when a pass asks for read interest, then declines it, so the descriptor is
// not put to select for reading. in_readable must be set before the first pass, since calling an
// empty std::function throws.
struct asked : dispatcher {
    std::function<void(asked&)> in_readable;
    bool readable() override {
        in_readable(*this);
        return false;
    }
};

struct bracket_case {
    const char* name;
    std::function<void(asked&)> in_readable;
    std::function<void(asked&)> after_first_pass;
    // A plain function pointer is enough, as the lambdas capture nothing; the descriptor number is
    // passed in because it is known only at run time.
    std::string (*expected)(const std::string& fd);
};

void PrintTo(const bracket_case& c, std::ostream* os) { *os << c.name; }

class open_bracket : public ::testing::TestWithParam<bracket_case> {};

TEST_P(open_bracket, whole_lines_reach_stderr_as_they_are) {
    const bracket_case& c = GetParam();
    ASSERT_EQ(::setenv("SOCKDISPATCH_TRACE", "1", 1), 0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    asked d;
    d.in_readable = c.in_readable;
    d.set_fileno(sv[0], true);

    stderr_capture err;
    timeval none{0, 0};
    try {
        dispatcher::poll(&none);
    } catch (const std::runtime_error&) {
    }
    if (c.after_first_pass) c.after_first_pass(d);
    // A closed entry stays in the map until a later pass sweeps it; the count of three ends the
    // loop if that does not happen.
    for (int pass = 0; pass < 3 && !dispatcher::channels.empty(); ++pass) dispatcher::poll(&none);
    const std::string text = err.take();

    EXPECT_TRUE(dispatcher::channels.empty());
    EXPECT_EQ(text, c.expected(std::to_string(sv[0])));
    ::close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(
    trace, open_bracket,
    ::testing::Values(
        bracket_case{"hook_closes_while_asked",
                     [](asked& d) {
                         if (!d.closed) d.close();
                     },
                     nullptr,
                     [](const std::string& fd) {
                         // The interest line is printed whole once the asking is over, so the
                         // lines from close() come out before "pass:" and do not split it.
                         return "closing channel #" + fd + "\nFileno " + fd +
                                " closed properly\n"
                                "pass:\n"
                                "selecting() on no channels, should be shutting down 0 FD's set\n"
                                "Channel being deleted now\n"
                                "socket map is empty, should be shutting down\n";
                     }},
        bracket_case{"hook_throws_out_of_the_bracket", [](asked&) { throw std::runtime_error("thrown"); },
                     [](asked& d) { d.close(); },
                     [](const std::string& fd) {
                         // No "pass:" line appears: the throw left the first pass while it was
                         // still asking. d is closed before the next poll, which sweeps it before
                         // it would ask, so the hook does not throw again.
                         return "closing channel #" + fd + "\nFileno " + fd +
                                " closed properly\n"
                                "Channel being deleted now\n"
                                "socket map is empty, should be shutting down\n";
                     }}),
    [](const ::testing::TestParamInfo<bracket_case>& info) { return info.param.name; });

}  // namespace
