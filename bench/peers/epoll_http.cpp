// The benchmark responder on a hand-written level-triggered epoll loop.
#include <sys/epoll.h>
#include <unistd.h>

#include "raw_connection.h"
#include "server_common.h"

namespace {

struct connection : bench::raw_connection {
    using raw_connection::raw_connection;
    // The events currently registered with epoll, so that epoll_ctl is called only when the wanted
    // set changes.
    uint32_t mask = 0;
};

uint32_t wanted(const connection& c) {
    return (c.r.wants_read() ? EPOLLIN : 0u) | (c.r.wants_write() ? EPOLLOUT : 0u);
}

}  // namespace

int main(int argc, char** argv) {
    const int port = bench::port_from(argc, argv);
    bench::ignore_sigpipe();
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);
    const int listener = bench::open_listener(port);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the listener; client events carry their connection.
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

    epoll_event events[256];
    for (;;) {
        const int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<connection*>(events[i].data.ptr);
            if (c == nullptr) {
                bench::accept_some(listener, [&](int fd) {
                    // Only the epoll registration keeps this pointer, until the connection dies
                    // and is deleted below.
                    auto* nc = new connection(fd);
                    nc->mask = EPOLLIN;
                    epoll_event e{};
                    e.events = nc->mask;
                    e.data.ptr = nc;
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                });
                continue;
            }
            const uint32_t got = events[i].events;
            bool alive = true;
            // epoll reports EPOLLHUP and EPOLLERR even when not asked for, so they go to on_read
            // too, whose result decides whether the connection lives.
            if (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = c->on_read();
            if (alive && (got & EPOLLOUT)) alive = c->on_write();
            if (!alive) {
                // A descriptor appears at most once per batch, so no later event in it can refer
                // to the deleted connection.
                close(c->fd);
                delete c;
                continue;
            }
            const uint32_t want = wanted(*c);
            // With level triggering, EPOLLOUT left on while nothing is pending would wake the loop
            // continually.
            if (want != c->mask) {
                c->mask = want;
                epoll_event e{};
                e.events = want;
                e.data.ptr = c;
                epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
            }
        }
    }
}
