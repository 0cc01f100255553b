// The loop's epoll engine: one pass as the module's select pass runs it
// (sweep, ask, wait, dispatch), but asking only those that may want
// something new.
//
// Level-triggered: a connection reads at most its input queue's room per
// event and stops reading while paused or throttled, leaving bytes in the
// kernel; edge-triggered it would have to remember that it still owes a
// read. Level costs nothing extra here, because what is not wanted is taken
// out of the set rather than left to wake the wait.
//
// Interest by change: a loop_client is asked readable/writable only in a
// pass after it was touched (event_loop::touch), and the kernel's set
// changes only when the answer does. Each other entry of `channels` (the
// loop's wake-up, a listener, the host's own dispatchers) is asked every
// pass, as the module asks it; a host's dispatcher's answer goes to the
// kernel each time, the loop's own and a listener's only when it changes or
// the socket is new. An entry with nothing wanted
// leaves the set altogether: an error or hang-up would otherwise wake every wait.
//
// The sweep: only what is known closed (ended clients, touched ones, the
// asked ones) is erased, at the start of the pass, which keeps "an entry
// leaves `channels` only at a sweep after its close". It prints nothing: the
// module's "Channel being deleted now" is its own sweep's line, and the layer
// calls no print function of the host's.
#ifndef SOCKDISPATCH_HOST_EPOLL_ENGINE_H
#define SOCKDISPATCH_HOST_EPOLL_ENGINE_H

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sockdispatch/host/event_loop.h"

namespace sockdispatch {

class event_loop::epoll_engine {
public:
    epoll_engine() = default;
    ~epoll_engine();
    epoll_engine(const epoll_engine&) = delete;
    epoll_engine& operator=(const epoll_engine&) = delete;

    // -1 with errno set if epoll_create1 failed.
    int open();
    // One pass; `timeout` in nanoseconds, negative waits without limit.
    void pass(event_loop& loop, long long timeout);
    // The client goes away: no slot may point to it.
    void forget(loop_client& c);
    // Its descriptor is about to close: out of the kernel's set now.
    void unwatch(const dispatcher& d);
    // See event_loop::renewed.
    void renewed(const dispatcher& d);
    void forget_renewed(const dispatcher& d);

private:
    struct slot {
        dispatcher* d = nullptr;
        loop_client* client = nullptr;  // null for an entry asked every pass
        std::uint32_t mask = 0;         // what the kernel's set holds for it
    };
    slot& at(int fd) {
        if (static_cast<std::size_t>(fd) >= slots_.size()) slots_.resize(static_cast<std::size_t>(fd) + 64);
        return slots_[static_cast<std::size_t>(fd)];
    }
    void sweep(event_loop& loop);
    void erase_if_closed(dispatcher& d);
    void clear(int fd);
    void take(int fd, dispatcher& d, loop_client* client);
    void update(int fd, std::uint32_t want, bool again = false);
    std::uint32_t ask(dispatcher& d);
    void sync_touched(event_loop& loop);
    void sync_asked(const dispatcher* own);
    void rescan();
    int wait(long long timeout);
    void dispatch(int count);

    int epfd_ = -1;
    std::vector<slot> slots_;                         // by descriptor
    std::vector<std::pair<int, dispatcher*>> asked_;  // entries that are no loop_client's
    std::size_t known_ = 0;                           // slots with a dispatcher
    std::size_t armed_ = 0;                           // slots whose mask is not empty
    bool fine_wait_ = true;                           // epoll_pwait2 works
    // The layer's own sockets that say when they are new, and those that
    // said so since the last pass.
    std::vector<const dispatcher*> told_;
    std::vector<const dispatcher*> renewed_;
    std::vector<epoll_event> events_ = std::vector<epoll_event>(256);
};

}  // namespace sockdispatch

#endif
