// sockdispatch-relay: passes a stream on, each client to a connection of its
// own to one backend, both ways, with half-close and back-pressure.
//
//   sockdispatch-relay (--listen ADDR:PORT | --unix PATH)
//                      (--to ADDR:PORT | --to-unix PATH) [--to-tls --cacert FILE]
//                      [--tls-cert FILE --tls-key FILE] [--idle-timeout SECONDS]
//                      [--max-connections N] [--workers N] [--verbose]
//
// Prints "listening on ADDR:PORT" once ready and runs until SIGINT or SIGTERM.
// --max-connections counts descriptors, the client's and the backend's alike.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/options.h"
#include "common/serve.h"
#include "common/tls_options.h"
#include "sockdispatch/host.h"
#if SOCKDISPATCH_EXAMPLES_TLS
#include "sockdispatch/tls.h"
#endif

namespace {

struct backend {
    std::string host;  // numeric
    int port = 0;
    const char* unix_path = nullptr;
    bool tls = false;
#if SOCKDISPATCH_EXAMPLES_TLS
    sockdispatch::tls_context context;
#endif
};

struct relay_stats {
    unsigned long pairs = 0;
    unsigned long long bytes = 0;
};

sockdispatch::connection_options side_options(sockdispatch::nanoseconds idle) {
    sockdispatch::connection_options o;
    // A pair holds at most two inputs and two outputs, whoever is slow.
    o.input_capacity = 64 * 1024;
    o.output_capacity = 128 * 1024;
    o.high_watermark = o.output_capacity;  // the peer's input does the back-pressure
    o.low_watermark = 32 * 1024;           // pull more while some is still queued
    o.idle_timeout = idle;
    o.stall_after = std::chrono::milliseconds(250);  // as the echo server: a non-reader is evictable soon
    o.half_close = true;
    return o;
}

// One side of a pair: the client's (accepted) or the backend's (connected
// out). Each side's output takes what the other side read, only as much as
// it has room for; the rest stays in that input, which then stops reading.
class relay_side : public sockdispatch::connection {
public:
    relay_side(sockdispatch::event_loop& loop, const sockdispatch::connection_options& options,
               const backend* to, relay_stats& stats)
        : connection(loop, options), to_(to), stats_(stats), options_(options) {}

    // A pair that never began for the protocol (its client's descriptor
    // could not be watched) takes its backend connection with it.
    ~relay_side() override {
        relay_side* other = peer_;
        unpair();
        if (other != nullptr) other->close_now();
    }

    // The client's side, from the factory: the backend connection opens
    // before the client's is adopted (and before its handshake), so the
    // listener sees both descriptors a newcomer costs and keeps room for them.
    // False if it failed at once (a Unix socket nobody listens on): the
    // factory then refuses the client.
    bool connect_out() {
        auto& back = loop().make<relay_side>(loop(), options_, nullptr, stats_);
        back.peer_ = this;
        peer_ = &back;
        ++stats_.pairs;
#if SOCKDISPATCH_EXAMPLES_TLS
        if (to_->tls) sockdispatch::use_tls(back, to_->context);
#endif
        const bool started = to_->unix_path != nullptr ? back.connect_to_unix(to_->unix_path)
                                                       : back.connect_to(to_->host.c_str(), to_->port);
        if (!started) {
            unpair();
            back.abandon();
            return false;
        }
        return peer_ != nullptr;
    }

protected:
    void on_data() override {
        if (peer_ != nullptr) peer_->pull();
    }
    void on_drained() override { pull(); }
    void on_peer_end() override {
        if (peer_ == nullptr) return;
        peer_->end_after_ = true;
        peer_->pull();
    }
    void on_closed(sockdispatch::close_reason reason, int) override {
        relay_side* other = peer_;
        if (other == nullptr) return;
        unpair();
        if (other->state() == sockdispatch::phase::unstarted) return;  // its factory refuses it
        if (reason == sockdispatch::close_reason::end_of_stream) {
            // Both ways ended here; what this side read and the other could
            // not take yet still goes, then the other's end.
            other->leftover_.assign(input());
            other->end_after_ = true;
            other->pull();
        } else {
            other->close_now();  // at once: an evicted pair frees both descriptors
        }
    }

private:
    void unpair() {
        if (peer_ != nullptr) peer_->peer_ = nullptr;
        peer_ = nullptr;
    }
    // Moves what the other side read into our output, as far as it has room;
    // once all of it is here, passes the other side's end on.
    void pull() {
        if (!leftover_.empty()) {
            const std::size_t n = std::min(leftover_.size(), output_room());
            if (n > 0 && write(leftover_.data(), n)) leftover_.erase(0, n);
        }
        if (peer_ != nullptr && leftover_.empty()) {
            const std::string_view in = peer_->input();
            const std::size_t n = std::min(in.size(), output_room());
            if (n > 0 && write(in.data(), n)) {
                peer_->consume(n);
                stats_.bytes += n;
            }
        }
        if (end_after_ && leftover_.empty() && (peer_ == nullptr || peer_->input().empty())) {
            end_after_ = false;
            shutdown_write();
        }
        // Busy while either way has bytes queued; a pair whose output stalls
        // counts as idle anyway, so readers that never read can be evicted.
        const bool queued = output_size() > 0 || (peer_ != nullptr && peer_->output_size() > 0);
        const sockdispatch::activity a = queued ? sockdispatch::activity::busy : sockdispatch::activity::idle;
        set_activity(a);
        if (peer_ != nullptr) peer_->set_activity(a);
    }

    const backend* to_;
    relay_stats& stats_;
    sockdispatch::connection_options options_;
    relay_side* peer_ = nullptr;
    std::string leftover_;
    bool end_after_ = false;
};

// "ADDR:PORT" or "[V6]:PORT".
bool split_endpoint(const char* text, std::string& host, long& port) {
    const std::string s = text;
    const std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = s.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return examples::parse_long(s.c_str() + colon + 1, 0, 65535, port);
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = "sockdispatch-relay";
    examples::server_options server_options;
    sockdispatch::nanoseconds idle = std::chrono::seconds(300);
    const char* listen_at = nullptr;
    const char* to = nullptr;
    const char* to_unix = nullptr;
    const char* cacert = nullptr;
    bool to_tls = false;
    std::vector<examples::option> table = examples::server_option_table(server_options);
    table.push_back(examples::text_option("listen", listen_at, "ADDR:PORT to listen on (or --unix PATH)"));
    table.push_back(examples::text_option("to", to, "the backend's ADDR:PORT (numeric)"));
    table.push_back(examples::text_option("to-unix", to_unix, "the backend's Unix socket (@NAME: abstract)"));
    table.push_back(examples::flag_option("to-tls", to_tls, "speak TLS to the backend; needs --cacert"));
    table.push_back(
        examples::text_option("cacert", cacert, "PEM file of the CA that signed the backend's certificate"));
    table.push_back(examples::seconds_option("idle-timeout", idle, 1e6,
                                             "close a pair with no traffic either way for this long "
                                             "(default 300; 0: never)"));
    examples::tls_settings tls;
    examples::add_tls_options(table, tls);
    if (!examples::parse_options(argc, argv, program, table)) return 2;
    std::string host;
    if (listen_at != nullptr) {
        long port = 0;
        if (!split_endpoint(listen_at, host, port)) {
            std::fprintf(stderr, "%s: --listen wants ADDR:PORT, not %s\n", program, listen_at);
            return 2;
        }
        server_options.host = host.c_str();
        server_options.port = port;
    }
    backend target;
    if ((to == nullptr) == (to_unix == nullptr)) {
        std::fprintf(stderr, "%s: give one of --to ADDR:PORT and --to-unix PATH\n", program);
        return 2;
    }
    if (to != nullptr) {
        long port = 0;
        if (!split_endpoint(to, target.host, port) || port == 0) {
            std::fprintf(stderr, "%s: --to wants ADDR:PORT, not %s\n", program, to);
            return 2;
        }
        target.port = static_cast<int>(port);
    }
    target.unix_path = to_unix;
    target.tls = to_tls;
    if (to_tls != (cacert != nullptr)) {
        std::fprintf(stderr, "%s: --to-tls and --cacert go together\n", program);
        return 2;
    }
    if (to_tls) {
#if SOCKDISPATCH_EXAMPLES_TLS
        sockdispatch::tls_client_options o;
        o.trust_system_store = false;
        o.trusted_ca_file = cacert;
        std::string error;
        target.context = sockdispatch::tls_context::client(o, error);
        if (!target.context) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return 1;
        }
#else
        std::fprintf(stderr, "%s: this build has no TLS\n", program);
        return 1;
#endif
    }
    examples::factory_wrapper wrap;
    std::string tls_error;
    if (!examples::tls_wrapper(tls, {}, wrap, tls_error)) {
        std::fprintf(stderr, "%s: %s\n", program, tls_error.c_str());
        return 1;
    }

    return examples::serve(program, server_options, [&](int port, bool reuse_port, const auto& ready) {
        sockdispatch::event_loop loop(examples::loop_engine(server_options));
        loop.stop_on_signals();
        relay_stats stats;
        const sockdispatch::connection_options options = side_options(idle);
        sockdispatch::listener_options lo;
        lo.max_connections = static_cast<std::size_t>(server_options.max_connections);
        lo.reuse_port = reuse_port;
        sockdispatch::listener front(loop, wrap([&loop, &options, &target, &stats] {
                                         auto client =
                                             std::make_unique<relay_side>(loop, options, &target, stats);
                                         if (!client->connect_out()) client.reset();
                                         return client;
                                     }),
                                     lo);
        std::string error;
        const bool opened = server_options.unix_path != nullptr
                                ? front.open_unix(server_options.unix_path, error)
                                : front.open(server_options.host, port, error);
        if (!opened) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return 1;
        }
        ready(front.endpoint());
        loop.run();
        front.stop_listening();
        front.close_connections();
        loop.close_all();
        const sockdispatch::listener_stats& s = front.stats();
        std::fprintf(stderr, "%s: %lu pairs, %llu bytes relayed\n", program, stats.pairs, stats.bytes);
        std::fprintf(stderr, "%s: at the cap of %zu descriptors, %lu evicted, %lu refused, %lu shed\n",
                     program, front.max_connections(), s.evicted, s.refused, s.shed);
        return 0;
    });
}
