/*
 * Turns the TLS options into a wrapper around a listener's connection factory, and reloads the
 * files behind it on a hangup. The option table fills a tls_settings, which tls_wrapper checks and
 * builds into a context, kept both in the wrapper and in one process-wide slot. reload_on_hangup
 * works through that slot, so it has to be constructed after tls_wrapper has succeeded; with the
 * slot still empty it installs no handler.
 */
#include "common/tls_options.h"

#include <signal.h>

#include <cstdio>
#include <utility>

#if SOCKDISPATCH_EXAMPLES_TLS
#include "sockdispatch/tls.h"
#endif

namespace examples {

namespace {

#if SOCKDISPATCH_EXAMPLES_TLS
// The servers serve one context; a reload reaches it here.
sockdispatch::tls_context& served_context() {
    // Constructed on first use and empty, testing false, until tls_wrapper assigns it.
    static sockdispatch::tls_context context;
    return context;
}
#endif

}  // namespace

void add_tls_options(std::vector<option>& table, tls_settings& settings) {
    table.push_back(
        texts_option("tls-cert", settings.certificates,
                     "serve TLS with this PEM certificate chain (leaf first); needs --tls-key; "
                     "again for more names, picked by the client's SNI (the first: the default)"));
    table.push_back(
        texts_option("tls-key", settings.keys, "the PEM private key of the --tls-cert in its place"));
    table.push_back(texts_option("tls-ocsp", settings.ocsp_responses,
                                 "a DER OCSP response to staple for the --tls-cert in its place "
                                 "(kept fresh by the operator; re-read on SIGHUP)"));
    table.push_back(text_option("tls-client-ca", settings.client_ca,
                                "require client certificates signed by a CA of this PEM file"));
}

// An identity wrapper rather than an empty function, so the result can be called with or without
// TLS.
factory_wrapper no_tls() {
    return [](sockdispatch::listener::factory make) { return make; };
}

bool tls_wrapper(const tls_settings& settings, const std::vector<std::string>& alpn, factory_wrapper& out,
                 std::string& error) {
    // A certificate without a key, or the reverse, passes this test and is refused by the count
    // check below (1 against 0).
    if (settings.certificates.empty() && settings.keys.empty()) {
        if (settings.client_ca != nullptr || !settings.ocsp_responses.empty()) {
            error = "--tls-client-ca and --tls-ocsp need --tls-cert";
            return false;
        }
        out = no_tls();
        return true;
    }
    if (settings.certificates.size() != settings.keys.size()) {
        error = "each --tls-cert needs its --tls-key";
        return false;
    }
    // Fewer responses than certificates are accepted, but they fill places from the first on.
    if (settings.ocsp_responses.size() > settings.certificates.size()) {
        error = "more --tls-ocsp than --tls-cert";
        return false;
    }
#if SOCKDISPATCH_EXAMPLES_TLS
    sockdispatch::tls_server_options options;
    options.alpn = alpn;
    if (settings.client_ca != nullptr) {
        options.client_certificate = sockdispatch::tls_server_options::client_certificates::require;
        options.client_ca_file = settings.client_ca;
    }
    std::vector<sockdispatch::tls_certificate_files> files;
    for (std::size_t i = 0; i < settings.certificates.size(); ++i) {
        // With two certificates and one response, place 0 gets the response and place 1 an empty
        // path.
        files.push_back({settings.certificates[i], settings.keys[i],
                         i < settings.ocsp_responses.size() ? settings.ocsp_responses[i] : ""});
    }
    sockdispatch::tls_context context = sockdispatch::tls_context::server(files, options, error);
    if (!context) return false;
    // Reached only on success, so a failed call leaves the slot and `out` as they were. The
    // wrapper captures its own copy by value; a reload through the slot relies on both sharing one
    // underlying context.
    served_context() = context;
    // A hangup before the loop runs must not end a server that will reload.
    ::signal(SIGHUP, SIG_IGN);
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

reload_on_hangup::reload_on_hangup(sockdispatch::event_loop& loop, const char* program, bool enabled)
    : loop_(loop), program_(program) {
#if SOCKDISPATCH_EXAMPLES_TLS
    if (!enabled || !served_context()) return;
    // The handler captures this, so the destructor has to remove it.
    watching_ = loop.on_signal(SIGHUP, [this] { reload(); });
    if (!watching_) std::perror("sigaction SIGHUP");
#else
    (void)enabled;
#endif
}

reload_on_hangup::~reload_on_hangup() {
    // Undoes only what the constructor installed: in a worker, SIGHUP is left alone.
    if (!watching_) return;
    loop_.on_signal(SIGHUP, {});
    ::signal(SIGHUP, SIG_IGN);  // a late hangup must not end the server on its way out
}

void reload_on_hangup::reload() {
#if SOCKDISPATCH_EXAMPLES_TLS
    std::string error;
    if (served_context().reload(error)) {
        std::fprintf(stderr, "%s: reloaded the TLS certificates\n", program_);
    } else {
        std::fprintf(stderr, "%s: TLS reload failed, the old certificates stay: %s\n", program_,
                     error.c_str());
    }
#endif
}

}  // namespace examples
