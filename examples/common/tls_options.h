// --tls-cert FILE --tls-key FILE for the servers: TLS under the listener's
// connections when both are given. A build without TLS refuses them.
#ifndef SOCKDISPATCH_EXAMPLES_TLS_OPTIONS_H
#define SOCKDISPATCH_EXAMPLES_TLS_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

#include "common/options.h"
#include "sockdispatch/host/listener.h"

namespace examples {

struct tls_settings {
    const char* certificate = nullptr;
    const char* key = nullptr;
};
void add_tls_options(std::vector<option>& table, tls_settings& settings);

// Puts a listener's connections over TLS, or leaves them as they are.
using factory_wrapper = std::function<sockdispatch::listener::factory(sockdispatch::listener::factory)>;
factory_wrapper no_tls();

// The wrapper the settings ask for (no_tls without --tls-cert); false, with
// `error`, when the files do not make a server context or TLS is not built.
bool tls_wrapper(const tls_settings& settings, const std::vector<std::string>& alpn, factory_wrapper& out,
                 std::string& error);

}  // namespace examples

#endif
