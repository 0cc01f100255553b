// The pass: its trace, the order of hook calls, the flags each hook sees, and
// what happens when hooks change the map under the walks.
#include <ostream>
#include <stdexcept>
#include <tuple>

#include "loop_host.h"

namespace {

using capture::lines;
using strings = std::vector<std::string>;
using expected_lines = std::vector<capture::line>;

using pass_test = loop_test;

// C is created first but sits under key 500, so the listener at 300 is asked and dispatched before
// it: the walks follow key order, not the order of registration.
TEST_F(pass_test, listener_and_connected_channel_get_accept_then_write) {
    host connected_one("C", true, true);
    host listening("L", true);
    connected_one.set_fileno(end_at(500, false), true);  // writable, nothing to read
    // Starts true so that the wb=0 in C's write line can only come from the pass, which clears the
    // flag before it calls handle_write.
    connected_one.write_blocked = true;
    listening.set_fileno(listener_at(300), false);
    listening.accepting = true;
    // Takes the waiting connection off the listener and closes it at once. The listener is
    // registered unconnected, so c=1 in its accept line shows that the flag is set before the hook
    // runs.
    listening.on_accept = [&] {
        const int accepted = listening.accept(nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        ::close(accepted);
    };

    pass();

    // Three bits go in: read for 300, read and write for 500. Two come back, because 500 has
    // nothing to read. The second number in the select line is the size of the map.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(300), expect::r(500), expect::w(500),
                                       expect::backspace(), expect::calling(3), expect::selected(2, 2)}));
    // Every question comes before the first event: the interest walk is over before select is
    // called, and the dispatch walk starts after it.
    EXPECT_EQ(journal(), (strings{"L readable", "L writable", "C readable", "C writable", "L accept c=1 wb=0",
                                  "C write c=1 wb=0"}));
    // The map holds plain pointers to hosts on this stack, so it is emptied before they go out of
    // scope.
    dispatcher::channels.clear();
}

// One ready channel and the hook calls a single pass must make on it. Exactly one direction is
// asked for, so each row has one event to follow.
struct event_case {
    // Becomes the suffix of the test's name as well as its printed form, so it has to be unique
    // within the suite.
    const char* name;
    bool read_event;  // else the channel asks for writing only
    bool accepting;
    bool connected;
    // Matters only in rows that reach handle_connect, that is with connected false and no read
    // event on an accepting channel.
    bool connect_closes;  // handle_connect closes the channel
    strings calls;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const event_case& c, std::ostream* os) { *os << c.name; }

class event_table : public loop_test, public ::testing::WithParamInterface<event_case> {};

// Runs one pass over a single channel and compares the trace, the hooks with the flags they saw,
// and the final connected flag.
TEST_P(event_table, hooks_run_in_order_and_see_the_flags) {
    const event_case& c = GetParam();
    host h("H", c.read_event, !c.read_event);
    // Data is put there only for a read event. A write event needs none, since an idle socket end
    // is writable anyway.
    const int fd = end_at(200, c.read_event);
    h.set_fileno(fd, c.connected);
    h.accepting = c.accepting;
    // With the flag set beforehand, wb=1 in a read row shows that reading leaves it alone, and
    // wb=0 in a write row shows that it was cleared before the hook.
    h.write_blocked = true;
    if (c.connect_closes)
        h.on_connect = [&] {
            // The channel closes itself in the middle of its own event. The entry stays in the
            // map, and the read or write that caused the connect is still delivered afterwards.
            h.close();
            disown(fd);
        };

    pass();

    expected_lines trace{expect::bell(), c.read_event ? expect::r(200) : expect::w(200), expect::backspace(),
                         expect::calling(1), expect::selected(1, 1)};
    // The closing lines come after the select line because the close happens in the dispatch walk,
    // once select has already reported.
    if (c.connect_closes) {
        trace.push_back(expect::closing(200));
        trace.push_back(expect::closed_properly(200));
    }
    EXPECT_EQ(lines(), trace);
    EXPECT_EQ(events(), c.calls);
    // Holds even where handle_connect closed the channel: the flag is set after that hook returns,
    // and closing does not take it back.
    EXPECT_TRUE(h.connected);
    dispatcher::channels.clear();
}

INSTANTIATE_TEST_SUITE_P(
    read_and_write, event_table,
    ::testing::Values(
        // A read event: accept (connected already set) on a listener, never connect.
        event_case{"read_accepting_unconnected", true, true, false, false, {"H accept c=1 wb=1"}},
        event_case{"read_accepting_connected", true, true, true, false, {"H accept c=1 wb=1"}},
        event_case{"read_unconnected", true, false, false, false, {"H connect c=0 wb=1", "H read c=1 wb=1"}},
        event_case{"read_connected", true, false, true, false, {"H read c=1 wb=1"}},
        event_case{
            "read_after_connect_closed", true, false, false, true, {"H connect c=0 wb=1", "H read c=1 wb=1"}},
        // A write event ignores accepting and clears write_blocked before handle_write.
        event_case{"write_accepting_unconnected",
                   false,
                   true,
                   false,
                   false,
                   {"H connect c=0 wb=1", "H write c=1 wb=0"}},
        event_case{"write_accepting_connected", false, true, true, false, {"H write c=1 wb=0"}},
        event_case{
            "write_unconnected", false, false, false, false, {"H connect c=0 wb=1", "H write c=1 wb=0"}},
        event_case{"write_connected", false, false, true, false, {"H write c=1 wb=0"}},
        event_case{"write_after_connect_closed",
                   false,
                   false,
                   false,
                   true,
                   {"H connect c=0 wb=1", "H write c=1 wb=0"}}),
    [](const ::testing::TestParamInfo<event_case>& info) { return std::string(info.param.name); });

// Closing only marks a channel. Bits that select has already reported are still delivered, and the
// entry goes at the sweep that opens the next pass.
TEST_F(pass_test, channel_closed_in_the_pass_gets_its_events_and_leaves_at_the_next_sweep) {
    host a("A", true, true);
    host b("B", true);
    // Declines both directions and stays open, so the second pass still has an entry after its
    // sweep and goes on to the interest walk instead of stopping at an empty map.
    host keeper("K");
    const int fa = end_at(200, true);
    const int fb = end_at(300, true);
    a.set_fileno(fa, true);
    b.set_fileno(fb, true);
    keeper.set_fileno(end_at(400, false), true);
    a.on_read = [&] {  // closes itself and a channel further on
        a.close();
        b.close();
        disown(fa);
        disown(fb);
    };

    pass();
    // A asks for read and write and B for read, which makes three bits, all ready. The keeper adds
    // nothing to that count but is one of the three entries in the map.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::w(200), expect::r(300),
                                       expect::backspace(), expect::calling(3), expect::selected(3, 3),
                                       expect::closing(200), expect::closed_properly(200),
                                       expect::closing(300), expect::closed_properly(300)}));
    // A's write and B's read come after both were closed in A's read hook, so a hook can be called
    // on a channel whose descriptor is already gone.
    EXPECT_EQ(events(), (strings{"A read c=1 wb=0", "A write c=1 wb=0", "B read c=1 wb=0"}));
    EXPECT_EQ(dispatcher::channels.size(), 3u);

    capture::clear();
    journal().clear();
    pass();
    // Both deletions are printed before the bell, so closed channels are swept before anyone is
    // asked. With only the keeper left no bit is set, and there is no select line.
    EXPECT_EQ(lines(), (expected_lines{expect::deleted(), expect::deleted(), expect::bell(),
                                       expect::backspace(), expect::none_wanted()}));
    EXPECT_EQ(journal(), (strings{"K readable", "K writable"}));
    EXPECT_EQ(entries(), (std::vector<std::pair<int, dispatcher*>>{{400, &keeper}}));
    dispatcher::channels.clear();
}

// The dispatch walk looks the key up again between the read and the write event, so the write bit
// that A asked for is delivered to B, although B itself declines both directions.
TEST_F(pass_test, write_event_goes_to_the_dispatcher_that_replaced_the_entry_in_the_read_event) {
    host first("A", true, true);
    host second("B");
    first.set_fileno(end_at(200, true), true);
    first.on_read = [&] { second.set_fileno(200, true); };

    pass();
    // The map size is 1 because registering B under 200 overwrote A's entry instead of adding a
    // second one.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::w(200), expect::backspace(),
                                       expect::calling(2), expect::selected(2, 1)}));
    EXPECT_EQ(events(), (strings{"A read c=1 wb=0", "B write c=1 wb=0"}));

    // The replaced one is out of the map: closing it sweeps nothing.
    first.closed = true;
    capture::clear();
    journal().clear();
    pass();
    // A is marked closed, yet no deletion is printed: the sweep goes by the entries in the map,
    // and A no longer has one.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::backspace(), expect::none_wanted()}));
    EXPECT_EQ(journal(), (strings{"B readable", "B writable"}));
    dispatcher::channels.clear();
}

// The same lookup holds in the interest walk. The read bit comes from A's answer and the write bit
// from B's, since the entry changed hands between the two questions.
TEST_F(pass_test, writable_is_asked_of_the_dispatcher_that_replaced_the_entry_in_readable) {
    host first("A", true, true);
    host second("B", false, true);
    first.set_fileno(end_at(200, false), true);
    first.on_readable = [&] { second.set_fileno(200, true); };

    pass();
    // Two bits are asked for and one is ready: the end has no data, so the read bit set on A's
    // behalf brings no event and B gets the write.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::w(200), expect::backspace(),
                                       expect::calling(2), expect::selected(1, 1)}));
    EXPECT_EQ(journal(), (strings{"A readable", "B writable", "B write c=1 wb=0"}));
    dispatcher::channels.clear();
}

// Registering under 300 leaves the entry under 200 in place. All the work goes by map key, so the
// one dispatcher is asked twice, sets two bits and gets two read events.
TEST_F(pass_test, dispatcher_under_two_keys_is_asked_counted_dispatched_and_swept_per_key) {
    host d("D", true);
    d.set_fileno(end_at(200, true), true);
    d.set_fileno(end_at(300, true), true);

    pass();
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::r(300), expect::backspace(),
                                       expect::calling(2), expect::selected(2, 2)}));
    EXPECT_EQ(journal(), (strings{"D readable", "D writable", "D readable", "D writable", "D read c=1 wb=0",
                                  "D read c=1 wb=0"}));

    // One flag removes both entries, with one deletion line for each key.
    d.closed = true;
    capture::clear();
    // The result is 1 although the sweep left nothing to wait for. Only a map that was empty on
    // entry gives 0.
    EXPECT_EQ(pass1(), 1);
    EXPECT_EQ(lines(), (expected_lines{expect::deleted(), expect::deleted(), expect::map_empty()}));
}

// The walk runs upwards over a live map. From key 200, an entry added at 300 is still ahead and is
// asked in this pass, while one added at 100 is already behind.
TEST_F(pass_test, registration_in_the_interest_walk_above_the_current_key_is_asked_at_once) {
    host a("A");
    host above("B", true);
    host below("C", true);
    a.set_fileno(end_at(200, false), true);
    const int f_above = end_at(300, true);
    const int f_below = end_at(100, true);
    a.on_readable = [&] {
        // The hook runs again in the second pass. fileno is -1 only until the first registration,
        // so both channels are entered once.
        if (above.fileno != -1) return;
        above.set_fileno(f_above, true);
        below.set_fileno(f_below, true);
    };

    pass();
    // One bit, for 300, but a map of three: C at 100 is registered and has data, yet it was never
    // asked and so is not selected.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(300), expect::backspace(),
                                       expect::calling(1), expect::selected(1, 3)}));
    EXPECT_EQ(journal(),
              (strings{"A readable", "A writable", "B readable", "B writable", "B read c=1 wb=0"}));

    capture::clear();
    journal().clear();
    pass();
    // Now 100 is asked first, as the lowest key, and its event also comes before the one for 300.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(100), expect::r(300), expect::backspace(),
                                       expect::calling(2), expect::selected(2, 3)}));
    EXPECT_EQ(events(), (strings{"C read c=1 wb=0", "B read c=1 wb=0"}));
    dispatcher::channels.clear();
}

// Data is already waiting at 300 when the entry appears, but select was called without that
// descriptor, so no bit for it can be set in this pass.
TEST_F(pass_test, registration_in_the_dispatch_walk_gets_no_event_until_the_next_pass) {
    host a("A", true);
    host later("B", true);
    a.set_fileno(end_at(200, true), true);
    const int f_later = end_at(300, true);
    a.on_read = [&] { later.set_fileno(f_later, true); };

    pass();
    // The size is printed before the dispatch walk starts, so the entry added by A's read hook is
    // not in it yet.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::backspace(),
                                       expect::calling(1), expect::selected(1, 1)}));
    EXPECT_EQ(events(), (strings{"A read c=1 wb=0"}));

    // Taken away so that the second pass does not register the other channel again. A's data was
    // not read, so 200 is ready once more.
    a.on_read = nullptr;
    capture::clear();
    journal().clear();
    pass();
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::r(300), expect::backspace(),
                                       expect::calling(2), expect::selected(2, 2)}));
    EXPECT_EQ(events(), (strings{"A read c=1 wb=0", "B read c=1 wb=0"}));
    dispatcher::channels.clear();
}

// On Linux select writes the time left into its timeval. The zeros at the end show that the
// caller's own object reaches select, so reusing it without a refill would make the next poll
// return at once.
TEST_F(pass_test, timeout_dispatches_nothing_and_the_timeval_keeps_what_select_wrote) {
    host h("H", true);
    h.set_fileno(end_at(200, false), false);

    timeval wait{0, 20000};  // nothing will come: select runs it down
    dispatcher::poll(&wait);
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::backspace(),
                                       expect::calling(1), expect::selected(0, 1)}));
    EXPECT_EQ(events(), strings{});
    // Registered unconnected and still so: the flag changes only when an event is dispatched.
    EXPECT_FALSE(h.connected);
    EXPECT_EQ(wait.tv_sec, 0);
    EXPECT_EQ(wait.tv_usec, 0);
    dispatcher::channels.clear();
}

// Round 0 runs a single pass, round 1 the full loop, and both must give the same three lines. If
// loop did not stop on the emptied map, the test would never end.
TEST_F(pass_test, all_closed_pass_sweeps_reports_the_empty_map_and_ends_the_drivers) {
    host a("A", true);
    host b("B", true);
    const int fa = end_at(200, true);
    const int fb = end_at(300, true);
    for (int driver = 0; driver < 2; ++driver) {
        a.set_fileno(fa, true);
        b.set_fileno(fb, true);
        // Setting the flag by hand skips close(), so no closing lines appear and the descriptors
        // stay open to be registered again in the second round.
        a.closed = b.closed = true;
        capture::clear();
        if (driver == 0) {
            EXPECT_EQ(pass1(), 1);
        } else {
            timeval zero{0, 0};
            dispatcher::loop(&zero);
        }
        EXPECT_EQ(lines(), (expected_lines{expect::deleted(), expect::deleted(), expect::map_empty()}))
            << (driver == 0 ? "loop1" : "loop");
        EXPECT_TRUE(dispatcher::channels.empty());
    }
    // No host was asked anything in either round, because the sweep removed both before an
    // interest walk could start.
    EXPECT_EQ(journal(), strings{});
}

// With no bit set the pass ends after the walk, without calling select, so the timeout is not
// waited out and loop starts the next pass straight away.
TEST_F(pass_test, all_decline_pass_selects_nothing_and_loop_asks_again_at_once) {
    dispatcher bare;  // the defaults decline both ways
    host quiet("Q");
    bare.set_fileno(end_at(200, true), true);
    quiet.set_fileno(end_at(300, true), false);

    pass();
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::backspace(), expect::none_wanted()}));
    EXPECT_EQ(journal(), (strings{"Q readable", "Q writable"}));
    EXPECT_FALSE(quiet.connected);
    // Leaves the other channel as the only entry, so the map becomes empty as soon as that one
    // closes and loop can return.
    dispatcher::channels.erase(200);

    // loop repeats the pass until the map empties: here after three asks.
    int asked = 0;
    // The comparison is evaluated first, then assigned: false on asks one and two, true on the
    // third. The closed channel still finishes its third pass and is swept at the start of the
    // fourth.
    quiet.on_readable = [&] { quiet.closed = ++asked == 3; };
    capture::clear();
    timeval zero{0, 0};
    dispatcher::loop(&zero);
    EXPECT_EQ(asked, 3);
    expected_lines trace;
    // Three full passes of three lines each, then the deletion and the empty-map line: eleven
    // lines in all.
    for (int i = 0; i < 3; ++i)
        for (const auto& l : {expect::bell(), expect::backspace(), expect::none_wanted()}) trace.push_back(l);
    trace.push_back(expect::deleted());
    trace.push_back(expect::map_empty());
    EXPECT_EQ(lines(), trace);
}

// A map that is empty from the start prints nothing at all, and loop1 returns 0. The empty-map
// line belongs to a pass whose own sweep removed the last entry.
TEST_F(pass_test, drivers_on_an_empty_map_do_nothing) {
    timeval zero{0, 0};
    dispatcher::poll(&zero);
    EXPECT_EQ(dispatcher::loop1(&zero), 0);
    dispatcher::loop(&zero);
    dispatcher::delete_closed_channels();
    EXPECT_EQ(lines(), expected_lines{});
}

// select fails as a whole when one descriptor in its sets is not open, so A gets no event although
// it is ready. The pass then names the key at fault.
TEST_F(pass_test, failed_select_names_the_descriptor_closed_behind_its_back_and_dispatches_nothing) {
    host a("A", true, true);
    host b("B", true);
    a.set_fileno(end_at(200, true), false);
    const int fb = end_at(300, false);
    b.set_fileno(fb, false);
    ::close(fb);  // behind the module's back
    disown(fb);

    // A failed select still counts as a pass and returns 1, which is what keeps a driver going.
    EXPECT_EQ(pass1(), 1);
    const expected_lines failed{expect::bell(),          expect::r(200),       expect::w(200),
                                expect::r(300),          expect::backspace(),  expect::calling(3),
                                expect::selected(-1, 2), expect::not_open(300)};
    EXPECT_EQ(lines(), failed);
    EXPECT_EQ(events(), strings{});
    EXPECT_FALSE(a.connected);
    EXPECT_FALSE(b.connected);
    // The pass only reports the dead key. It neither marks the channel closed nor removes it, so
    // that is left to the host.
    EXPECT_FALSE(a.closed);
    EXPECT_FALSE(b.closed);
    EXPECT_EQ(entries(), (std::vector<std::pair<int, dispatcher*>>{{200, &a}, {300, &b}}));

    // The loop goes on: the same failure, then, once the host drops the
    // channel, the other one's events.
    capture::clear();
    // Nothing has changed since the first failure, so the same lines come again, and would in
    // every further pass until the entry goes.
    EXPECT_EQ(pass1(), 1);
    EXPECT_EQ(lines(), failed);
    b.closed = true;
    capture::clear();
    EXPECT_EQ(pass1(), 1);
    // The sweep drops 300 before the sets are filled, so select succeeds with A's two bits and a
    // map of one.
    EXPECT_EQ(lines(), (expected_lines{expect::deleted(), expect::bell(), expect::r(200), expect::w(200),
                                       expect::backspace(), expect::calling(2), expect::selected(2, 1)}));
    // A was registered unconnected and no event reached it during the failures, so its first read
    // is preceded by handle_connect and only then runs with c=1.
    EXPECT_EQ(events(), (strings{"A connect c=0 wb=0", "A read c=1 wb=0", "A write c=1 wb=0"}));
    dispatcher::channels.clear();
}

// An fd_set holds descriptors 0 to 1023, and setting a bit outside that range would write past it.
// Such entries are skipped before they are even asked.
TEST_F(pass_test, out_of_range_keys_written_into_the_map_are_asked_nothing) {
    host h("H", true);
    host minus("M", true, true);
    host limit("L", true, true);
    host far("F", true, true);
    h.set_fileno(end_at(200, true), true);
    // Written straight into the map, past set_fileno. All three hosts want both directions, so any
    // question put to them would show in the journal.
    dispatcher::channels[-1] = &minus;
    dispatcher::channels[1024] = &limit;
    dispatcher::channels[5000] = &far;

    pass();
    // The skipped entries set no bit but still count in the map size: one bit, four entries.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::backspace(),
                                       expect::calling(1), expect::selected(1, 4)}));
    EXPECT_EQ(journal(), (strings{"H readable", "H writable", "H read c=1 wb=0"}));
    dispatcher::channels.clear();
}

// ---- hooks that break the rules

enum class nested { poll, loop1, loop, sweep };
// Where the nested call is made: readable runs inside the interest walk, handle_read inside the
// dispatch walk.
enum class site { readable, handle_read };

struct reentry_case {
    const char* name;
    nested call;
    site from;
};

void PrintTo(const reentry_case& c, std::ostream* os) { *os << c.name; }

class reentry_table : public loop_test, public ::testing::WithParamInterface<reentry_case> {};

// A hook calls a driver or the sweep while a pass is running. The call has to return at once,
// leaving the trace, the journal and the map of the outer pass as if it had not been made.
TEST_P(reentry_table, pass_started_from_a_hook_does_nothing) {
    const reentry_case& c = GetParam();
    host a("A", true);
    host doomed("D");
    a.set_fileno(end_at(200, true), true);
    doomed.set_fileno(end_at(300, false), true);
    // A value that neither the 0 of an empty or refused loop1 nor the 1 of a pass can match, so
    // the check below proves that the call returned.
    int result = -2;
    auto reenter = [&] {
        // The flag set on the next line doubles as the guard, so the nested call is made once
        // however often the hook runs.
        if (doomed.closed) return;
        doomed.closed = true;  // a nested sweep would print and erase it
        timeval zero{0, 0};
        switch (c.call) {
            case nested::poll:
                dispatcher::poll(&zero);
                break;
            case nested::loop1:
                result = dispatcher::loop1(&zero);
                break;
            case nested::loop:
                dispatcher::loop(&zero);
                break;
            case nested::sweep:
                dispatcher::delete_closed_channels();
                break;
        }
    };
    int asked = 0;
    a.on_readable = [&] {
        if (++asked > 1) a.closed = true;  // a nested loop that ran would end here
        if (c.from == site::readable) reenter();
    };
    if (c.from == site::handle_read) a.on_read = reenter;

    pass();
    // One bell, one select line and no deletion: a nested pass that ran would add its own lines in
    // the middle of these.
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::backspace(),
                                       expect::calling(1), expect::selected(1, 2)}));
    // D is still asked in the rows where it was marked closed during A's question: the interest
    // walk does not look at the flag, only the sweep does.
    EXPECT_EQ(journal(),
              (strings{"A readable", "A writable", "D readable", "D writable", "A read c=1 wb=0"}));
    // The marked channel is still there, so the nested call erased nothing under the running walk.
    EXPECT_EQ(dispatcher::channels.size(), 2u);
    if (c.call == nested::loop1) {
        EXPECT_EQ(result, 0);
    }
    dispatcher::channels.clear();
}

INSTANTIATE_TEST_SUITE_P(
    nested_calls, reentry_table,
    ::testing::Values(reentry_case{"poll_from_readable", nested::poll, site::readable},
                      reentry_case{"loop1_from_readable", nested::loop1, site::readable},
                      reentry_case{"loop_from_readable", nested::loop, site::readable},
                      reentry_case{"sweep_from_readable", nested::sweep, site::readable},
                      reentry_case{"poll_from_handle_read", nested::poll, site::handle_read},
                      reentry_case{"loop1_from_handle_read", nested::loop1, site::handle_read},
                      reentry_case{"loop_from_handle_read", nested::loop, site::handle_read},
                      reentry_case{"sweep_from_handle_read", nested::sweep, site::handle_read}),
    [](const ::testing::TestParamInfo<reentry_case>& info) { return std::string(info.param.name); });

// A pass refuses to start while another is running, so that state has to be dropped when an
// exception leaves the walk. Otherwise the second pass here would be taken for a nested one and do
// nothing.
TEST_F(pass_test, hook_that_throws_leaves_the_pass_and_the_next_pass_runs) {
    host a("A", true);
    a.set_fileno(end_at(200, true), false);
    a.on_connect = [] { throw std::runtime_error("host failure"); };

    EXPECT_THROW(pass(), std::runtime_error);
    EXPECT_FALSE(a.connected);  // handle_connect threw before the flag was set

    a.on_connect = nullptr;
    capture::clear();
    journal().clear();
    pass();
    EXPECT_EQ(lines(), (expected_lines{expect::bell(), expect::r(200), expect::backspace(),
                                       expect::calling(1), expect::selected(1, 1)}));
    // handle_connect is called again because the flag was never set, and the read follows because
    // the data is still waiting.
    EXPECT_EQ(events(), (strings{"A connect c=0 wb=0", "A read c=1 wb=0"}));
    dispatcher::channels.clear();
}

// A hook erasing entries is survived: the walk finds its place again by key
// and skips what is gone. Run under ASan, a stale position would be caught.
struct erase_case {
    const char* name;
    char eraser;  // 'A' (key 200, reads and writes), 'B' (300) or 'C' (400); all read
    site from;
    int victim;
    // The whole journal, questions included, so a row shows both which questions and which events
    // went missing with the entry.
    strings calls;
};

void PrintTo(const erase_case& c, std::ostream* os) { *os << c.name; }

class erase_table : public loop_test, public ::testing::WithParamInterface<erase_case> {};

// A is the only one that wants to write. Whether its write line appears tells if the walk went on
// with an entry after the hook ran.
TEST_P(erase_table, walk_survives_a_hook_erasing_entries) {
    const erase_case& c = GetParam();
    host a("A", true, true);
    host b("B", true);
    host cc("C", true);
    a.set_fileno(end_at(200, true), true);
    b.set_fileno(end_at(300, true), true);
    cc.set_fileno(end_at(400, true), true);
    host& eraser = c.eraser == 'A' ? a : c.eraser == 'B' ? b : cc;
    bool done = false;
    auto erase = [&] {
        if (done) return;
        done = true;
        dispatcher::channels.erase(c.victim);
    };
    (c.from == site::readable ? eraser.on_readable : eraser.on_read) = erase;

    pass();
    EXPECT_EQ(journal(), c.calls);
    // Exactly the victim is gone: the walk has neither put it back nor dropped either of the other
    // two.
    EXPECT_EQ(dispatcher::channels.count(c.victim), 0u);
    EXPECT_EQ(dispatcher::channels.size(), 2u);
    dispatcher::channels.clear();
}

// Erasing its own entry in the read event costs A its write event. Erasing the next one costs B
// its read, although select reported it. Erasing an earlier one changes nothing, since A's events
// were already delivered.
INSTANTIATE_TEST_SUITE_P(
    erasing_hooks, erase_table,
    ::testing::Values(erase_case{"read_event_erases_its_own_entry",
                                 'A',
                                 site::handle_read,
                                 200,
                                 {"A readable", "A writable", "B readable", "B writable", "C readable",
                                  "C writable", "A read c=1 wb=0", "B read c=1 wb=0", "C read c=1 wb=0"}},
                      erase_case{"read_event_erases_the_next_entry",
                                 'A',
                                 site::handle_read,
                                 300,
                                 {"A readable", "A writable", "B readable", "B writable", "C readable",
                                  "C writable", "A read c=1 wb=0", "A write c=1 wb=0", "C read c=1 wb=0"}},
                      erase_case{
                          "read_event_erases_an_earlier_entry",
                          'B',
                          site::handle_read,
                          200,
                          {"A readable", "A writable", "B readable", "B writable", "C readable", "C writable",
                           "A read c=1 wb=0", "A write c=1 wb=0", "B read c=1 wb=0", "C read c=1 wb=0"}},
                      erase_case{"readable_erases_its_own_entry",
                                 'A',
                                 site::readable,
                                 200,
                                 {"A readable", "B readable", "B writable", "C readable", "C writable",
                                  "B read c=1 wb=0", "C read c=1 wb=0"}},
                      erase_case{"readable_erases_the_next_entry",
                                 'A',
                                 site::readable,
                                 300,
                                 {"A readable", "A writable", "C readable", "C writable", "A read c=1 wb=0",
                                  "A write c=1 wb=0", "C read c=1 wb=0"}}),
    [](const ::testing::TestParamInfo<erase_case>& info) { return std::string(info.param.name); });

// A hook that enters another dispatcher under a key, its own or the next
// one: from the next question or event on, that key belongs to the newcomer,
// whether the walk steps through every entry or jumps between ready ones.
enum class hook_site { readable, writable, handle_read, handle_write };

struct replace_case {
    const char* name;
    hook_site from;
    int key;  // 200: the hook's own entry; 300: the next one
    strings calls;
};

void PrintTo(const replace_case& c, std::ostream* os) { *os << c.name; }

// The bool in the pair decides whether idle entries surround the two channels, so each row runs
// both ways and must give the same journal.
class replace_table : public loop_test,
                      public ::testing::WithParamInterface<std::tuple<replace_case, bool>> {};

TEST_P(replace_table, the_newcomer_gets_every_later_question_and_event) {
    const replace_case& c = std::get<0>(GetParam());
    const bool among_idle = std::get<1>(GetParam());
    host a("A", true, true);
    host b("B", true, true);
    // Wants both directions like the two it may replace, so no question or event is missing merely
    // because the newcomer declined.
    host newcomer("X", true, true);
    a.set_fileno(end_at(200, true), true);
    b.set_fileno(end_at(300, true), true);
    // Declining entries, never selected: with them the dispatch walk jumps.
    dispatcher idle[16];
    // Keys 600 to 615 need no open descriptors: they decline both ways, so select never sees them.
    // Being plain dispatchers, they leave no lines in the journal either.
    if (among_idle)
        for (int i = 0; i < 16; ++i) idle[i].set_fileno(600 + i, true);
    bool done = false;
    auto replace = [&] {
        if (done) return;
        done = true;
        // A key holds one dispatcher, so this overwrites the entry. It registers as connected,
        // which is why the newcomer's events show c=1 with no connect before them.
        newcomer.set_fileno(c.key, true);
    };
    switch (c.from) {
        case hook_site::readable:
            a.on_readable = replace;
            break;
        case hook_site::writable:
            a.on_writable = replace;
            break;
        case hook_site::handle_read:
            a.on_read = replace;
            break;
        case hook_site::handle_write:
            a.on_write = replace;
            break;
    }

    pass();
    EXPECT_EQ(journal(), c.calls);
    EXPECT_EQ(dispatcher::channels.at(c.key), &newcomer);
    dispatcher::channels.clear();
}

// The questions of a pass in which the swap comes after all of them, or too late to change who is
// asked.
const strings asked_both{"A readable", "A writable", "B readable", "B writable"};

strings then(const strings& first, const strings& rest) {
    strings all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The swap in A's write event on its own key gives the newcomer nothing in this pass, because both
// events for 200 have been delivered by then. In the read event it still gets the write.
INSTANTIATE_TEST_SUITE_P(
    replacing_hooks, replace_table,
    ::testing::Combine(
        ::testing::Values(
            replace_case{"readable_replaces_its_own_entry",
                         hook_site::readable,
                         200,
                         {"A readable", "X writable", "B readable", "B writable", "X read c=1 wb=0",
                          "X write c=1 wb=0", "B read c=1 wb=0", "B write c=1 wb=0"}},
            replace_case{"readable_replaces_the_next_entry",
                         hook_site::readable,
                         300,
                         {"A readable", "A writable", "X readable", "X writable", "A read c=1 wb=0",
                          "A write c=1 wb=0", "X read c=1 wb=0", "X write c=1 wb=0"}},
            replace_case{"writable_replaces_its_own_entry", hook_site::writable, 200,
                         then(asked_both, {"X read c=1 wb=0", "X write c=1 wb=0", "B read c=1 wb=0",
                                           "B write c=1 wb=0"})},
            replace_case{"writable_replaces_the_next_entry",
                         hook_site::writable,
                         300,
                         {"A readable", "A writable", "X readable", "X writable", "A read c=1 wb=0",
                          "A write c=1 wb=0", "X read c=1 wb=0", "X write c=1 wb=0"}},
            replace_case{"read_event_replaces_its_own_entry", hook_site::handle_read, 200,
                         then(asked_both, {"A read c=1 wb=0", "X write c=1 wb=0", "B read c=1 wb=0",
                                           "B write c=1 wb=0"})},
            replace_case{"read_event_replaces_the_next_entry", hook_site::handle_read, 300,
                         then(asked_both, {"A read c=1 wb=0", "A write c=1 wb=0", "X read c=1 wb=0",
                                           "X write c=1 wb=0"})},
            replace_case{"write_event_replaces_its_own_entry", hook_site::handle_write, 200,
                         then(asked_both, {"A read c=1 wb=0", "A write c=1 wb=0", "B read c=1 wb=0",
                                           "B write c=1 wb=0"})},
            replace_case{"write_event_replaces_the_next_entry", hook_site::handle_write, 300,
                         then(asked_both, {"A read c=1 wb=0", "A write c=1 wb=0", "X read c=1 wb=0",
                                           "X write c=1 wb=0"})}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<replace_case, bool>>& info) {
        // Both runs of a row share its name, so the suffix is what keeps the test names unique.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_among_idle" : "_alone");
    });

}  // namespace
