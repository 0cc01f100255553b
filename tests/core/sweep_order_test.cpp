// The sweep prints all its lines before it erases anything, and a print
// function that changes the map is seen by the walks after it. Observing that
// needs print functions that look at or change the map while they are called,
// so this binary brings its own pair instead of the recording double.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sockdispatch/dispatcher.h"

namespace {

struct seen {
    std::string format;
    std::size_t map_size;
    bool operator==(const seen& other) const { return format == other.format && map_size == other.map_size; }
};

std::vector<seen>& calls() {
    static std::vector<seen> recorded;
    return recorded;
}

std::function<void(const char*)> when_printing;

void record(const char* format) {
    calls().push_back({format, dispatcher::channels.size()});
    if (when_printing) when_printing(format);
}

}  // namespace

void srv_dbgprintf(const char* format, ...) { record(format); }
void srv_internal_dbgprintf(const char* format, ...) { record(format); }

namespace {

// Both ways in: the sweep itself and the one that starts a pass.
class sweep_order : public ::testing::TestWithParam<bool> {};

TEST_P(sweep_order, every_line_comes_before_the_first_erase) {
    const bool by_pass = GetParam();
    dispatcher a, b, c, d;
    a.set_fileno(3, true);
    b.set_fileno(5, true);
    c.set_fileno(7, true);
    d.set_fileno(9, true);
    a.closed = b.closed = d.closed = true;  // c declines both ways: the pass never selects

    if (by_pass) {
        timeval zero{0, 0};
        dispatcher::poll(&zero);
    } else {
        dispatcher::delete_closed_channels();
    }

    const seen line{"Channel being deleted now\n", 4};
    std::vector<seen> expected{line, line, line};
    if (by_pass) {
        expected.push_back({"\a", 1});
        expected.push_back({"\b", 1});
        expected.push_back({"selecting() on no channels, should be shutting down %d FD's set\n", 1});
    }
    EXPECT_EQ(calls(), expected);
    ASSERT_EQ(dispatcher::channels.size(), 1u);
    EXPECT_EQ(dispatcher::channels.begin()->second, &c);
    dispatcher::channels.clear();
}

INSTANTIATE_TEST_SUITE_P(callers, sweep_order, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "poll" : "delete_closed_channels");
                         });

// A print function that enters another dispatcher under a key: the newcomer
// is asked (when the interest walk is still to come) and gets the event.
struct reader : dispatcher {
    int asked = 0;
    int reads = 0;
    bool readable() override {
        ++asked;
        return true;
    }
    void handle_read() override {
        char c;
        if (::read(fileno, &c, 1) == 1) ++reads;
    }
};

class replaced_while_printing : public ::testing::TestWithParam<const char*> {};

TEST_P(replaced_while_printing, the_newcomer_takes_over_the_key) {
    const bool before_interest = std::strcmp(GetParam(), "\a") == 0;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    reader first, newcomer;
    first.set_fileno(sv[0], true);
    when_printing = [&](const char* format) {
        if (std::strcmp(format, GetParam()) == 0 && newcomer.fileno == -1) newcomer.set_fileno(sv[0], true);
    };

    timeval zero{0, 0};
    dispatcher::poll(&zero);
    when_printing = nullptr;
    EXPECT_EQ(first.asked, before_interest ? 0 : 1);
    EXPECT_EQ(newcomer.asked, before_interest ? 1 : 0);
    EXPECT_EQ(first.reads, 0);
    EXPECT_EQ(newcomer.reads, 1);
    dispatcher::channels.clear();
    ::close(sv[0]);
    ::close(sv[1]);
}

// The last line before the interest walk, and the last before the dispatch.
INSTANTIATE_TEST_SUITE_P(lines, replaced_while_printing,
                         ::testing::Values("\a", "select : %d, channels.size() %d\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "bell" : "select_result");
                         });

}  // namespace
