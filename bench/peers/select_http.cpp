// The benchmark responder on a hand-written select loop.
#include <sys/select.h>
#include <unistd.h>

#include "raw_connection.h"
#include "server_common.h"

// Serves connections from a single thread: each pass rebuilds both descriptor sets from what the
// connections want, blocks in select, then accepts, reads and writes where ready. The conns table,
// indexed by descriptor, owns the connection objects, and a null slot means no connection. A false
// return from on_read or on_write ends that connection.
int main(int argc, char** argv) {
    const int port = bench::port_from(argc, argv);
    bench::ignore_sigpipe();
    // SIGALRM's default action ends the process after this many seconds; 0 sets no alarm.
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);
    const int listener = bench::open_listener(port);
    static bench::raw_connection* conns[FD_SETSIZE] = {};
    int max_fd = listener;

    for (;;) {
        fd_set readers;
        fd_set writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        FD_SET(listener, &readers);
        for (int fd = 0; fd <= max_fd; ++fd) {
            bench::raw_connection* c = conns[fd];
            if (c == nullptr) continue;
            if (c->r.wants_read()) FD_SET(fd, &readers);
            if (c->r.wants_write()) FD_SET(fd, &writers);
        }
        int count = select(max_fd + 1, &readers, &writers, nullptr, nullptr);
        if (count <= 0) continue;
        // Connections accepted during the scan may raise max_fd, but select has not reported on
        // them yet.
        const int top = max_fd;
        for (int fd = 0; fd <= top && count > 0; ++fd) {
            if (FD_ISSET(fd, &readers)) {
                --count;
                if (fd == listener) {
                    bench::accept_some(listener, [&](int cfd) {
                        // FD_SET and conns both need descriptors below FD_SETSIZE.
                        if (cfd >= FD_SETSIZE) {
                            close(cfd);
                            return;
                        }
                        conns[cfd] = new bench::raw_connection(cfd);
                        if (cfd > max_fd) max_fd = cfd;
                    });
                    continue;
                }
                if (!conns[fd]->on_read()) {
                    close(fd);
                    delete conns[fd];
                    conns[fd] = nullptr;
                    // select counts a descriptor once per set, so one ready both ways adds 2; this
                    // takes off the second.
                    if (FD_ISSET(fd, &writers)) --count;
                    continue;
                }
            }
            if (FD_ISSET(fd, &writers)) {
                --count;
                if (!conns[fd]->on_write()) {
                    close(fd);
                    delete conns[fd];
                    conns[fd] = nullptr;
                }
            }
        }
        while (max_fd > listener && conns[max_fd] == nullptr) --max_fd;
    }
}
