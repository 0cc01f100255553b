#include "echo/echo_server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace examples {

namespace {

sockdispatch::connection_options echo_options(const echo_settings& settings) {
    sockdispatch::connection_options o;
    // What a client that does not read makes the server hold: 1008 such
    // clients held 138 MB with 64 KiB each way.
    o.input_capacity = 16 * 1024;
    o.output_capacity = 16 * 1024;
    o.high_watermark = 16 * 1024;  // the input's own limit does the back-pressure
    o.low_watermark = 0;
    o.idle_timeout = settings.idle_timeout;
    // An echo stays busy while it is queued. A client that never reads fills
    // our queue within milliseconds; if its connection stayed busy for a
    // whole second, a crowd of such clients reconnecting faster than that
    // would keep every slot busy and newcomers refused.
    o.stall_after = std::chrono::milliseconds(250);
    o.send_buffer = 64 * 1024;
    return o;
}

sockdispatch::listener_options listen_options(const echo_settings& settings, bool reuse_port) {
    sockdispatch::listener_options o;
    o.max_connections = settings.max_connections;
    o.reuse_port = reuse_port;
    return o;
}

bool peer_went_away(sockdispatch::close_reason reason) {
    return reason != sockdispatch::close_reason::failed;
}

}  // namespace

void echo_connection::echo() {
    const std::size_t buffered = input().size();
    const std::size_t n = buffered < output_room() ? buffered : output_room();
    if (n == 0) return;
    write_input(n);
    stats_.bytes += n;
    // Busy while an echo is on its way; one that stops draining counts as
    // idle anyway, so a crowd of readers that never read can be evicted.
    set_activity(output_size() > 0 ? sockdispatch::activity::busy : sockdispatch::activity::idle);
}

void echo_connection::on_closed(sockdispatch::close_reason reason, int error) {
    stats_.partial_writes += partial_writes();
    if (!peer_went_away(reason)) std::fprintf(stderr, "echo: fd %d: %s\n", fileno, std::strerror(error));
}

echo_server::echo_server(
    sockdispatch::event_loop& loop, const echo_settings& settings, bool reuse_port,
    const std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)>& wrap)
    : listener_(
          loop,
          [&] {
              sockdispatch::listener::factory make = [&loop, &stats = stats_,
                                                      options = echo_options(settings)] {
                  return std::make_unique<echo_connection>(loop, options, stats);
              };
              return wrap ? wrap(std::move(make)) : make;
          }(),
          listen_options(settings, reuse_port)) {}

void echo_server::stop() {
    listener_.stop_listening();
    listener_.close_connections();
}

}  // namespace examples
