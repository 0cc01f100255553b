// A line echoed over TLS on loopback: a protocol written on `connection`,
// moved over TLS by over_tls and use_tls, with a throw-away certificate.
#include <sockdispatch/host.h>
#include <sockdispatch/tls.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

using namespace sockdispatch;

struct echo : connection {
    using connection::connection;
    void on_data() override {
        // Input is consumed only once write has accepted all of it; after a refusal the bytes stay
        // in the input buffer.
        if (write(input())) consume(input().size());
    }
};

struct client : connection {
    using connection::connection;
    bool echoed = false;
    void on_connected() override { write("hello\n"); }
    void on_data() override {
        // A line may arrive in pieces: after "hel" nothing is consumed, so the next call sees it
        // joined to "lo\n".
        if (input().find('\n') == std::string_view::npos) return;
        std::printf("tls echoed: %.*s", static_cast<int>(input().size()), input().data());
        echoed = true;
        close_after_send();
    }
    // Runs for any close reason, so a failed connection also ends the loop, with echoed still
    // false.
    void on_closed(close_reason, int) override { loop().stop(); }
};

int main() {
    std::string error;
    pem_certificate certificate;
    if (!make_self_signed_certificate({"localhost"}, certificate, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const tls_context server_tls =
        tls_context::server_from_pem(certificate.certificate, certificate.private_key, {}, error);
    tls_client_options options;
    options.trust_system_store = false;
    // The certificate is self-signed, so it serves as its own trust anchor, the only one with the
    // system store off.
    options.trusted_ca_pem = certificate.certificate;
    const tls_context client_tls = tls_context::client(options, error);
    if (!server_tls || !client_tls) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    event_loop loop;
    listener server(loop, over_tls(server_tls, [&loop] { return std::make_unique<echo>(loop); }));
    if (!server.open("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    client& c = loop.make<client>(loop);
    // The name checked is "localhost", as in the certificate, though the address dialled is
    // numeric; port() gives the port the system picked for 0.
    if (!use_tls(c, client_tls, "localhost") || !c.connect_to("127.0.0.1", server.port())) return 1;
    timer give_up(loop.timers(), [&loop] { loop.stop(); });
    // Bounds a stalled run: after ten seconds the loop stops and main returns 1 unless the echo
    // arrived.
    give_up.start(std::chrono::seconds(10));
    loop.run();
    return c.echoed ? 0 : 1;
}
