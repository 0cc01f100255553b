// The benchmark responder on sockdispatch.
#include <unistd.h>

#include <vector>

#include "responder.h"
#include "server_common.h"
#include "sockdispatch/dispatcher.h"

namespace {

class connection;

// A closed connection stays in the map until the next pass's sweep, so it is
// deleted only once the pass after the one that closed it has returned.
std::vector<connection*> closing;
std::vector<connection*> swept;

class connection : public dispatcher {
public:
    bool readable() override { return r_.wants_read(); }
    bool writable() override { return r_.wants_write(); }
    void handle_read() override {
        const int n = recv(r_.read_space(), static_cast<unsigned int>(r_.read_room()), 0);
        if (n > 0 && !(r_.consume(static_cast<std::size_t>(n)) && flush())) finish();
    }
    void handle_write() override {
        if (!flush()) finish();
    }
    // End of stream, or after handle_error on a failure the module then closes.
    void handle_close() override {
        if (!failed_) close();
        closing.push_back(this);
    }
    void handle_error(int) override { failed_ = true; }

private:
    bool flush() {
        if (!r_.wants_write()) return true;
        const int n = send(r_.pending(), static_cast<unsigned int>(r_.pending_size()), 0);
        return n >= 0 && r_.sent(static_cast<std::size_t>(n));
    }
    void finish() {
        if (closed) return;  // the failure path has run already
        close();
        closing.push_back(this);
    }

    bench::responder r_;
    bool failed_ = false;
};

class listener : public dispatcher {
public:
    bool readable() override { return true; }
    void handle_accept() override {
        for (int i = 0; i < bench::accept_batch; ++i) {
            const int fd = accept(nullptr, nullptr);
            if (fd < 0) return;
            if (fd >= FD_SETSIZE) {
                ::close(fd);
                continue;
            }
            bench::tune_connection(fd);
            auto* c = new connection;
            c->set_fileno(fd, true);
            c->set_blocking(false);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int port = bench::port_from(argc, argv);
    bench::ignore_sigpipe();
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);
    closing.reserve(FD_SETSIZE);
    swept.reserve(FD_SETSIZE);

    listener l;
    if (!l.create_socket(AF_INET, SOCK_STREAM, 0)) return 1;
    bench::tune_listener(l.fileno);
    const sockaddr_in a = bench::loopback(port);
    if (l.bind(reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || l.listen(1024) != 0) return 1;

    for (;;) {
        dispatcher::poll(nullptr);
        for (connection* c : swept) delete c;
        swept.swap(closing);
        closing.clear();
    }
}
