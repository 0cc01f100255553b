#include "common/tls_options.h"

#include <utility>

#if SOCKDISPATCH_EXAMPLES_TLS
#include "sockdispatch/tls.h"
#endif

namespace examples {

void add_tls_options(std::vector<option>& table, tls_settings& settings) {
    table.push_back(text_option("tls-cert", settings.certificate,
                                "serve TLS with this PEM certificate chain (leaf first); needs --tls-key"));
    table.push_back(text_option("tls-key", settings.key, "the PEM private key of --tls-cert"));
}

factory_wrapper no_tls() {
    return [](sockdispatch::listener::factory make) { return make; };
}

bool tls_wrapper(const tls_settings& settings, const std::vector<std::string>& alpn, factory_wrapper& out,
                 std::string& error) {
    if (settings.certificate == nullptr && settings.key == nullptr) {
        out = no_tls();
        return true;
    }
    if (settings.certificate == nullptr || settings.key == nullptr) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
#if SOCKDISPATCH_EXAMPLES_TLS
    sockdispatch::tls_server_options options;
    options.alpn = alpn;
    sockdispatch::tls_context context =
        sockdispatch::tls_context::server(settings.certificate, settings.key, options, error);
    if (!context) return false;
    out = [context](sockdispatch::listener::factory make) {
        return sockdispatch::over_tls(context, std::move(make));
    };
    return true;
#else
    (void)alpn;
    error = "this build has no TLS (OpenSSL 3 was not found, or SOCKDISPATCH_TLS is off)";
    return false;
#endif
}

}  // namespace examples
