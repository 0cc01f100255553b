#include "epoll_engine.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace sockdispatch {

namespace {

constexpr std::uint32_t read_events = EPOLLIN | EPOLLHUP | EPOLLERR;  // what select counts as readable
constexpr std::uint32_t write_events = EPOLLOUT | EPOLLERR;           // and as writable
constexpr std::size_t most_events = 4096;

// True while the entry under `fd` is d; d itself may be gone.
bool holds(int fd, const dispatcher* d) {
    const auto it = dispatcher::channels.find(fd);
    return it != dispatcher::channels.end() && it->second == d;
}

// A listener has a socket or two: a walk beats any index.
bool listed(const std::vector<const dispatcher*>& list, const dispatcher* d) {
    for (const dispatcher* e : list)
        if (e == d) return true;
    return false;
}

}  // namespace

event_loop::epoll_engine::~epoll_engine() {
    for (slot& s : slots_) {
        if (s.client != nullptr) s.client->polled_ = false;
    }
    if (epfd_ >= 0) ::close(epfd_);
}

int event_loop::epoll_engine::open() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    return epfd_ < 0 ? -1 : 0;
}

void event_loop::epoll_engine::pass(event_loop& loop, long long timeout) {
    sweep(loop);
    sync_touched(loop);
    if (known_ != dispatcher::channels.size()) rescan();
    sync_asked(loop.wakeup_.get());
    if (dispatcher::channels.empty() || armed_ == 0) return;  // nothing to wait for, as select's pass
    dispatch(wait(timeout));
}

// ---- the sweep, of what is known closed ----

void event_loop::epoll_engine::sweep(event_loop& loop) {
    for (const auto& e : loop.closing_) erase_if_closed(*const_cast<dispatcher*>(e.second));
    for (const auto& a : asked_) {
        if (holds(a.first, a.second) && a.second->fileno == a.first) erase_if_closed(*a.second);
    }
}

void event_loop::epoll_engine::erase_if_closed(dispatcher& d) {
    if (!d.closed || d.fileno < 0) return;
    const auto it = dispatcher::channels.find(d.fileno);
    if (it != dispatcher::channels.end() && it->second == &d) dispatcher::channels.erase(it);
    // Also when another took the key before the sweep: this slot is stale.
    if (static_cast<std::size_t>(d.fileno) < slots_.size() &&
        slots_[static_cast<std::size_t>(d.fileno)].d == &d)
        clear(d.fileno);
}

// ---- the kernel's set ----

void event_loop::epoll_engine::clear(int fd) {
    slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.mask != 0) {
        // Closed behind the layer's back (a client takes itself out first),
        // or still open: it must go now.
        epoll_event none{};
        [[maybe_unused]] const int r = ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &none);
        --armed_;
    }
    if (s.client != nullptr) s.client->polled_ = false;
    --known_;
    s = slot{};
}

void event_loop::epoll_engine::unwatch(const dispatcher& d) {
    if (d.fileno < 0 || static_cast<std::size_t>(d.fileno) >= slots_.size()) return;
    slot& s = slots_[static_cast<std::size_t>(d.fileno)];
    if (s.d != &d || s.mask == 0) return;
    epoll_event none{};
    [[maybe_unused]] const int r = ::epoll_ctl(epfd_, EPOLL_CTL_DEL, d.fileno, &none);
    --armed_;
    s.mask = 0;
}

void event_loop::epoll_engine::take(int fd, dispatcher& d, loop_client* client) {
    slot& s = at(fd);
    if (s.d != &d) {
        if (s.d != nullptr) clear(fd);  // the key changed hands: its file may still be in the set
        s.d = &d;
        ++known_;
    }
    if (client != nullptr) {
        s.client = client;
        client->polled_ = true;
    }
}

void event_loop::epoll_engine::update(int fd, std::uint32_t want, bool again) {
    slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.mask == want && !(again && want != 0)) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    int op = want == 0 ? EPOLL_CTL_DEL : s.mask == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int r = ::epoll_ctl(epfd_, op, fd, &ev);
    if (r != 0) {
        const int err = errno;
        if (op == EPOLL_CTL_ADD && err == EEXIST) {
            op = EPOLL_CTL_MOD;
            r = ::epoll_ctl(epfd_, op, fd, &ev);
        } else if (op == EPOLL_CTL_MOD && err == ENOENT) {
            op = EPOLL_CTL_ADD;
            r = ::epoll_ctl(epfd_, op, fd, &ev);
        }
    }
    // A failed delete leaves nothing to wait for; a failed add (a descriptor
    // closed behind the loop's back) waits on nothing either.
    const std::uint32_t now = op == EPOLL_CTL_DEL || r == 0 ? want : 0;
    if (s.mask != 0) --armed_;
    if (now != 0) ++armed_;
    s.mask = now;
}

std::uint32_t event_loop::epoll_engine::ask(dispatcher& d) {
    std::uint32_t m = 0;
    if (d.readable()) m |= EPOLLIN;
    if (d.writable()) m |= EPOLLOUT;
    return m;
}

// Clients: only those touched since the last pass.
void event_loop::epoll_engine::sync_touched(event_loop& loop) {
    std::vector<loop_client*>& touched = loop.touched_;
    for (std::size_t i = 0; i < touched.size(); ++i) {
        loop_client* c = touched[i];
        if (c == nullptr) continue;  // forgotten while queued
        c->touched_ = false;
        dispatcher& d = c->steps_->channel(*c);
        erase_if_closed(d);
        const int fd = d.fileno;
        if (fd < 0 || !holds(fd, &d)) {
            if (fd >= 0 && static_cast<std::size_t>(fd) < slots_.size() &&
                slots_[static_cast<std::size_t>(fd)].d == &d)
                clear(fd);
            continue;
        }
        take(fd, d, c);
        update(fd, ask(d));
    }
    touched.clear();
}

// Everything else: every pass, as the module asks. What a host's entry
// wants goes to the kernel again each pass: a host may close one, erase its
// entry and register another under the same number at the same address
// between two passes, and closing took the old file out of the set. The
// loop's own wake-up channel keeps its descriptor for as long as it is
// registered, and a listener says when its socket is new.
void event_loop::epoll_engine::sync_asked(const dispatcher* own) {
    for (std::size_t i = 0; i < asked_.size();) {
        const int fd = asked_[i].first;
        dispatcher* d = asked_[i].second;
        slot* s = &slots_[static_cast<std::size_t>(fd)];
        if (s->d != d || s->client != nullptr || !holds(fd, d) || d->fileno != fd) {
            if (s->d == d && s->client == nullptr) clear(fd);
            asked_[i] = asked_.back();
            asked_.pop_back();
            continue;
        }
        const std::uint32_t want = ask(*d);
        s = &slots_[static_cast<std::size_t>(fd)];  // a hook may have registered another key
        if (s->d == d) update(fd, want, d != own && (!listed(told_, d) || listed(renewed_, d)));
        ++i;
    }
    renewed_.clear();
}

void event_loop::epoll_engine::renewed(const dispatcher& d) {
    if (!listed(told_, &d)) told_.push_back(&d);
    if (!listed(renewed_, &d)) renewed_.push_back(&d);
}

void event_loop::epoll_engine::forget_renewed(const dispatcher& d) {
    for (std::vector<const dispatcher*>* list : {&told_, &renewed_}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            if ((*list)[i] != &d) continue;
            (*list)[i] = list->back();
            list->pop_back();
            break;
        }
    }
    // Its entry leaves the map now, past the sweep: a slot left holding it
    // would count as known and hide the next key of that number until a
    // later pass, or for ever from a wait with no timeout.
    if (d.fileno < 0 || static_cast<std::size_t>(d.fileno) >= slots_.size()) return;
    slot& s = slots_[static_cast<std::size_t>(d.fileno)];
    if (s.d != &d) return;
    if (d.closed && s.mask != 0) {  // the close took it out of the set; the number may be another's now
        --armed_;
        s.mask = 0;
    }
    clear(d.fileno);
}

// The map holds what the slots do not know (a dispatcher of the host's, or
// one erased or replaced behind the loop): make them match. Rare: entries
// come and go through clients and sweeps the engine sees.
void event_loop::epoll_engine::rescan() {
    std::size_t matched = 0;
    for (const auto& e : dispatcher::channels) {
        if (e.first < 0) continue;
        slot& s = at(e.first);
        if (s.d == e.second) {
            ++matched;
            continue;
        }
        take(e.first, *e.second, nullptr);
        asked_.emplace_back(e.first, e.second);
        ++matched;
    }
    if (known_ == matched) return;
    for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
        const slot& s = slots_[fd];
        if (s.d == nullptr) continue;
        const auto it = dispatcher::channels.find(static_cast<int>(fd));
        if (it == dispatcher::channels.end() || it->second != s.d) clear(static_cast<int>(fd));
    }
}

// ---- the wait and the dispatch ----

int event_loop::epoll_engine::wait(long long timeout) {
    const int room = static_cast<int>(events_.size());
    int n;
    if (fine_wait_) {
        timespec ts{};
        if (timeout >= 0) {
            ts.tv_sec = static_cast<time_t>(timeout / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(timeout % 1'000'000'000);
        }
        n = ::epoll_pwait2(epfd_, events_.data(), room, timeout < 0 ? nullptr : &ts, nullptr);
        if (n >= 0) return n;
        const int err = errno;
        if (err != ENOSYS) return 0;  // a signal: dispatch nothing, as after a failed select
        fine_wait_ = false;
    }
    // In milliseconds, rounded up: waking early would only make an empty pass.
    int ms = -1;
    if (timeout >= 0) {
        const long long up = (timeout + 999'999) / 1'000'000;
        ms = up > INT_MAX ? INT_MAX : static_cast<int>(up);
    }
    n = ::epoll_wait(epfd_, events_.data(), room, ms);
    return n < 0 ? 0 : n;
}

void event_loop::epoll_engine::dispatch(int count) {
    // While the map keeps its size no hook has erased an entry, so a slot's
    // dispatcher is still alive; once it changes, each is looked up.
    const std::size_t size = dispatcher::channels.size();
    bool look_up = false;
    for (int i = 0; i < count; ++i) {
        const int fd = events_[static_cast<std::size_t>(i)].data.fd;
        const std::uint32_t ev = events_[static_cast<std::size_t>(i)].events;
        dispatcher* d = slots_[static_cast<std::size_t>(fd)].d;
        if (d == nullptr) continue;  // forgotten in this pass
        const std::uint32_t mask = slots_[static_cast<std::size_t>(fd)].mask;
        if (look_up && !holds(fd, d)) continue;
        if ((mask & EPOLLIN) != 0 && (ev & read_events) != 0) {
            d->handle_read_event();
            look_up = look_up || dispatcher::channels.size() != size;
            if (slots_[static_cast<std::size_t>(fd)].d != d || (look_up && !holds(fd, d))) continue;
        }
        if ((mask & EPOLLOUT) != 0 && (ev & write_events) != 0) {
            d->handle_write_event();
            look_up = look_up || dispatcher::channels.size() != size;
        }
    }
    if (static_cast<std::size_t>(count) == events_.size() && events_.size() < most_events)
        events_.resize(events_.size() * 2);  // level-triggered: the rest come next pass
}

void event_loop::epoll_engine::forget(loop_client& c) {
    const int fd = c.steps_->channel(c).fileno;
    if (fd >= 0 && static_cast<std::size_t>(fd) < slots_.size() &&
        slots_[static_cast<std::size_t>(fd)].client == &c) {
        clear(fd);
        return;
    }
    for (std::size_t i = 0; i < slots_.size() && c.polled_; ++i) {
        if (slots_[i].client == &c) clear(static_cast<int>(i));
    }
}

}  // namespace sockdispatch
