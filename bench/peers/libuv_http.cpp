// The benchmark responder on libuv, through uv_poll handles on the same
// non-blocking descriptors.
#include <unistd.h>
#include <uv.h>

#include "raw_connection.h"
#include "server_common.h"

namespace {

// Serves the shared response through libuv, with one poll handle embedded in each heap-allocated
// connection. The listener's callback starts a handle for reading; later callbacks move bytes
// through the responder and re-arm the handle when the wanted events change. Teardown takes two
// steps, because libuv still uses the handle's memory until on_closed runs, and only there are the
// descriptor and connection released.
struct connection : bench::raw_connection {
    using raw_connection::raw_connection;
    uv_poll_t handle{};
    int mask = 0;
};

void on_closed(uv_handle_t* h) {
    auto* c = static_cast<connection*>(h->data);
    close(c->fd);
    delete c;
}

void on_event(uv_poll_t* h, int status, int events) {
    auto* c = static_cast<connection*>(h->data);
    bool alive = status >= 0;
    if (alive && (events & UV_READABLE)) alive = c->on_read();
    if (alive && (events & UV_WRITABLE)) alive = c->on_write();
    const int want = (c->r.wants_read() ? UV_READABLE : 0) | (c->r.wants_write() ? UV_WRITABLE : 0);
    // With nothing wanted no event could ever come again, so that ends the connection too.
    if (!alive || want == 0) {
        uv_poll_stop(h);
        uv_close(reinterpret_cast<uv_handle_t*>(h), on_closed);
        return;
    }
    // A request answered in full by one write leaves `want` at UV_READABLE, equal to `mask`, and
    // skips the restart.
    if (want != c->mask) {
        c->mask = want;
        uv_poll_start(h, want, on_event);
    }
}

int listener = -1;

void on_accept(uv_poll_t* h, int, int) {
    bench::accept_some(listener, [h](int fd) {
        auto* c = new connection(fd);
        uv_poll_init(h->loop, &c->handle, fd);
        c->handle.data = c;
        c->mask = UV_READABLE;
        uv_poll_start(&c->handle, c->mask, on_event);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int port = bench::port_from(argc, argv);
    bench::ignore_sigpipe();
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);
    uv_loop_t* loop = uv_default_loop();
    listener = bench::open_listener(port);
    uv_poll_t accept_handle;
    uv_poll_init(loop, &accept_handle, listener);
    uv_poll_start(&accept_handle, UV_READABLE, on_accept);
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}
