// The benchmark responder on libevent: `libevent_http PORT [SECONDS] [select]`;
// "select" keeps libevent off epoll and poll.
#include <event2/event.h>
#include <unistd.h>

#include <cstring>

#include "raw_connection.h"
#include "server_common.h"

namespace {

// Serves the shared response from one libevent loop. A persistent event on the listener accepts
// clients and gives each a heap-allocated connection with a read and a write event. After every
// callback the responder's buffers decide which of the two stay registered. `base` must be set
// before the first accept, which creates events on it.
event_base* base = nullptr;

struct connection : bench::raw_connection {
    using raw_connection::raw_connection;
    event* rd = nullptr;
    event* wr = nullptr;
    bool rd_on = false;
    bool wr_on = false;
};

// `on` mirrors whether the event is added, so an unchanged interest costs no libevent call.
void set_interest(event* e, bool& on, bool want) {
    if (want == on) return;
    on = want;
    if (want)
        event_add(e, nullptr);
    else
        event_del(e);
}

void on_event(evutil_socket_t, short what, void* arg) {
    auto* c = static_cast<connection*>(arg);
    const bool alive = (what & EV_READ) ? c->on_read() : c->on_write();
    if (!alive) {
        // Both events go before the descriptor and the connection: event_free also cancels a
        // callback already pending, which would otherwise run with a deleted `arg`.
        event_free(c->rd);
        event_free(c->wr);
        close(c->fd);
        delete c;
        return;
    }
    set_interest(c->rd, c->rd_on, c->r.wants_read());
    set_interest(c->wr, c->wr_on, c->r.wants_write());
}

void on_accept(evutil_socket_t listener, short, void*) {
    bench::accept_some(listener, [](int fd) {
        auto* c = new connection(fd);
        c->rd = event_new(base, fd, EV_READ | EV_PERSIST, on_event, c);
        c->wr = event_new(base, fd, EV_WRITE | EV_PERSIST, on_event, c);
        // The write event stays off until a write leaves output behind; an idle socket is nearly
        // always writable and would keep waking the loop.
        set_interest(c->rd, c->rd_on, true);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int port = bench::port_from(argc, argv);
    bench::ignore_sigpipe();
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);
    event_config* cfg = event_config_new();
    if (argc > 3 && std::strcmp(argv[3], "select") == 0) {
        event_config_avoid_method(cfg, "epoll");
        event_config_avoid_method(cfg, "poll");
    }
    base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    if (base == nullptr) return 1;
    std::fprintf(stderr, "libevent method: %s\n", event_base_get_method(base));
    const int listener = bench::open_listener(port);
    event* accept_event = event_new(base, listener, EV_READ | EV_PERSIST, on_accept, nullptr);
    event_add(accept_event, nullptr);
    event_base_dispatch(base);
    return 0;
}
