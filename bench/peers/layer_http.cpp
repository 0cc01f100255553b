// The benchmark responder on the host layer: a listener and connections of
// an event_loop with either engine, answering from the connection's own
// buffers, so the crowd rows show what the layer and its engine cost.
//   layer_http PORT [SECONDS] [select|epoll]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "responder.h"
#include "server_common.h"
#include "sockdispatch/host.h"

namespace {

class http_connection : public sockdispatch::connection {
public:
    using connection::connection;

protected:
    void on_data() override { answer(); }
    void on_drained() override { answer(); }

private:
    void answer() {
        const std::string_view in = input();
        std::size_t at = 0;
        while (output_room() >= bench::response_size) {
            const std::size_t end = in.find("\r\n\r\n", at);
            if (end == std::string_view::npos) break;
            write(bench::response, bench::response_size);
            at = end + 4;
        }
        if (at > 0) consume(at);
        set_activity(output_size() > 0 ? sockdispatch::activity::busy : sockdispatch::activity::idle);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int port = bench::port_from(argc, argv);
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);
    const bool epoll = argc > 3 && std::strcmp(argv[3], "epoll") == 0;
    sockdispatch::event_loop loop(epoll ? sockdispatch::engine::epoll : sockdispatch::engine::select);
    loop.stop_on_signals();
    sockdispatch::connection_options options;
    options.input_capacity = 16 * 1024;
    options.output_capacity = 32 * 1024;
    sockdispatch::listener server(
        loop, [&loop, &options] { return std::make_unique<http_connection>(loop, options); });
    std::string error;
    if (!server.open("127.0.0.1", port, error)) {
        std::fprintf(stderr, "layer_http: %s\n", error.c_str());
        return 1;
    }
    loop.run();
    const sockdispatch::listener_stats& s = server.stats();
    std::fprintf(stderr, "layer_http: cap %zu, %lu evicted, %lu refused, %lu shed\n",
                 server.max_connections(), s.evicted, s.refused, s.shed);
    return 0;
}
