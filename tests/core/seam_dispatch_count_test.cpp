// The dispatch walk stops at the count select reports, not at the bits left
// in the sets. A real select always returns exactly the bits it leaves, so
// only the seam can tell the two apart: a result smaller than the sets.
#include <vector>

#include "fixture.h"
#include "faults.h"

namespace {

struct reader : dispatcher {
    std::vector<int>* events;
    explicit reader(std::vector<int>* log) : events(log) {}
    bool readable() override { return true; }
    void handle_read() override { events->push_back(fileno); }
};

using seam_dispatch_count = channel_test;

TEST_F(seam_dispatch_count, walk_stops_when_the_reported_events_are_used_up) {
    faults::reset();
    auto [a, peer_a] = socket_pair();
    auto [b, peer_b] = socket_pair();
    (void)peer_a;
    (void)peer_b;
    std::vector<int> events;
    reader first(&events), second(&events);
    first.set_fileno(a < b ? a : b, true);
    second.set_fileno(a < b ? b : a, true);

    // Both bits stay set in the read set; the result says one event.
    faults::inject(faults::returns(faults::call::select, 1));
    timeval tv{0, 0};
    dispatcher::poll(&tv);

    EXPECT_EQ(events, std::vector<int>{first.fileno});
    EXPECT_EQ(faults::pending(), 0);
    dispatcher::channels.clear();
}

}  // namespace
