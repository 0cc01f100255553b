// An echo server on the host layer: a connection with no traffic either way
// for the idle timeout is closed; Ctrl-C stops it.
//   layer_echo [PORT [IDLE_SECONDS]]      (port 0: the system picks one)
#include <sockdispatch/host.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace sockdispatch;

struct echo : connection {
    using connection::connection;
    void on_data() override {  // as much as the output queue takes; the rest waits
        std::string_view in = input();
        std::size_t n = in.size() < output_room() ? in.size() : output_room();
        write(in.data(), n);
        consume(n);
    }
    void on_drained() override { on_data(); }
    void on_closed(close_reason why, int) override { std::fprintf(stderr, "closed: %s\n", to_string(why)); }
};

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 7000;
    connection_options options;
    options.idle_timeout = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 30);

    event_loop loop;
    loop.stop_on_signals();
    listener server(loop, [&] { return std::make_unique<echo>(loop, options); });
    std::string error;
    if (!server.open("127.0.0.1", port, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);
    loop.run();  // until SIGINT or SIGTERM
    server.close_connections();
    return 0;
}
