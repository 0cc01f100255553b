// --tls-cert FILE --tls-key FILE for the servers: TLS under the listener's
// connections when both are given. Given several times, each --tls-cert pairs
// with the --tls-key in the same place, and the chain is picked by the
// client's server name; the first serves clients naming none or another.
// --tls-ocsp FILE staples a response for the chain in the same place;
// --tls-client-ca FILE requires client certificates from that CA. A build
// without TLS refuses them all.
#ifndef SOCKDISPATCH_EXAMPLES_TLS_OPTIONS_H
#define SOCKDISPATCH_EXAMPLES_TLS_OPTIONS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/options.h"
#include "sockdispatch/host/event_loop.h"
#include "sockdispatch/host/listener.h"
#include "sockdispatch/host/timer.h"

namespace examples {

struct tls_settings {
    std::vector<const char*> certificates;
    std::vector<const char*> keys;
    std::vector<const char*> ocsp_responses;
    const char* client_ca = nullptr;
};
void add_tls_options(std::vector<option>& table, tls_settings& settings);

// Puts a listener's connections over TLS, or leaves them as they are.
using factory_wrapper = std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)>;
factory_wrapper no_tls();

// The wrapper the settings ask for (no_tls without --tls-cert); false, with
// `error`, when the files do not make a server context or TLS is not built.
// With TLS, SIGHUP is ignored from here on, until a reload_on_hangup takes it.
bool tls_wrapper(const tls_settings& settings, const std::vector<std::string>& alpn, factory_wrapper& out,
                 std::string& error);

// While it lives, SIGHUP reads the certificate, key and OCSP files again
// (the ones tls_wrapper served): new handshakes get them, open connections
// keep theirs, and a failed reload keeps the old ones and says why on
// stderr. The loop runs the reload as an event of its own. Nothing without
// TLS, nor in a worker (`enabled` false), whose new generation reads them.
class reload_on_hangup {
public:
    reload_on_hangup(sockdispatch::event_loop& loop, const char* program, bool enabled = true);
    ~reload_on_hangup();
    reload_on_hangup(const reload_on_hangup&) = delete;
    reload_on_hangup& operator=(const reload_on_hangup&) = delete;

private:
    void reload();
    sockdispatch::event_loop& loop_;
    const char* program_;
    bool watching_ = false;
};

}  // namespace examples

#endif
