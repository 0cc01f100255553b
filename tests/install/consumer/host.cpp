// An echo channel and a client on the two ends of a socketpair.
#include <sockdispatch/dispatcher.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>

struct echo : dispatcher {  // sends back what it reads
    bool readable() override { return true; }
    void handle_read() override {
        char buf[256];
        int n = recv(buf, sizeof buf, 0);
        if (n > 0) send(buf, n, 0);     // a short write would need a queue
        if (n == 0 && closed) close();  // end of stream leaves the descriptor open
    }
};

struct client : dispatcher {  // says hello, prints the answer, hangs up
    bool sent = false;
    bool readable() override { return sent; }
    bool writable() override { return !sent; }
    void handle_write() override { sent = send("hello\n", 6, 0) == 6; }
    void handle_read() override {
        char buf[256];
        int n = recv(buf, sizeof buf, 0);
        if (n > 0) std::printf("echoed: %.*s", n, buf);
        if (n > 0 || (n == 0 && closed)) close();  // after -1 the module has closed it
    }
};

int main() {
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed peer then fails with EPIPE
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 1;
    echo e;
    client c;
    e.set_fileno(fds[0], true);
    c.set_fileno(fds[1], true);
    dispatcher::loop(nullptr);  // returns once both are closed and swept
    return c.sent ? 0 : 1;
}
