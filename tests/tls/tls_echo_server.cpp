// An echo server over TLS for tests with outside clients: the certificate
// chain and key from PEM files, ALPN http/1.1, 127.0.0.1 on a port the system
// picks. It prints "port N" once it listens, then a line per connection as it
// opens and closes, and stops on SIGTERM or after 60 s.
//
//   tls_echo_server CHAIN.pem KEY.pem
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "sockdispatch/host.h"
#include "sockdispatch/tls.h"

namespace {

using namespace sockdispatch;

class echo : public connection {
public:
    explicit echo(event_loop& loop) : connection(loop) {}

    void on_open() override {
        const tls_transport* t = tls_of(*this);
        std::printf("opened %s alpn=%s\n", std::string(t->version()).c_str(), std::string(t->alpn()).c_str());
        std::fflush(stdout);
    }
    void on_data() override { pump(); }
    void on_drained() override { pump(); }
    void on_closed(close_reason reason, int) override {
        std::printf("closed %s: %s\n", to_string(reason), std::string(transport_error()).c_str());
        std::fflush(stdout);
    }

private:
    void pump() {
        const std::size_t n = std::min(input().size(), output_room());
        if (n != 0 && write(input().data(), n)) consume(n);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CHAIN.pem KEY.pem\n", argv[0]);
        return 2;
    }
    std::string error;
    tls_server_options options;
    options.alpn = {"http/1.1"};
    const tls_context tls = tls_context::server(argv[1], argv[2], options, error);
    if (!tls) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    event_loop loop;
    loop.stop_on_signals();
    listener server(loop, over_tls(tls, [&loop] { return std::make_unique<echo>(loop); }));
    if (!server.open("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    timer give_up(loop.timers(), [&loop] { loop.stop(); });
    give_up.start(std::chrono::seconds(60));
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    return loop.run() == 0 ? 0 : 1;
}
