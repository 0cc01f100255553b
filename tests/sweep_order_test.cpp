// The sweep prints all its lines before it erases anything. Observing that
// needs print functions that look at the map while they are called, so this
// binary brings its own pair instead of the recording double.
#include <gtest/gtest.h>

#include <cstdarg>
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

void record(const char* format) { calls().push_back({format, dispatcher::channels.size()}); }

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

}  // namespace
