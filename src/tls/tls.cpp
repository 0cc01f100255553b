#include "sockdispatch/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <utility>

namespace sockdispatch {

namespace {

// TLS 1.2 suites with an ephemeral key exchange and an AEAD cipher only;
// TLS 1.3's suites are all of that kind already.
constexpr const char* forward_secret_suites =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!PSK:!SRP";
constexpr unsigned char session_context[] = "sockdispatch";
// Server names whose last session a client keeps.
constexpr std::size_t remembered_names = 256;

int protocol_version(tls_version v) { return v == tls_version::tls1_2 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// OpenSSL's reason for the oldest queued error, and the queue emptied.
std::string take_errors(const std::string& what) {
    const unsigned long e = ERR_get_error();
    std::string text = what;
    if (e != 0) {
        const char* reason = ERR_reason_error_string(e);
        if (reason != nullptr) {
            text += ": ";
            text += reason;
        } else {
            char buffer[256];
            ERR_error_string_n(e, buffer, sizeof buffer);
            text += ": ";
            text += buffer;
        }
    }
    ERR_clear_error();
    return text;
}

bool is_address(const std::string& name) {
    unsigned char binary[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), binary) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), binary) == 1;
}

std::string peer_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* binary =
        address.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    if (::inet_ntop(address.ss_family, binary, text, sizeof text) == nullptr) return {};
    return text;
}

// ALPN's wire form: each name after its length byte.
bool alpn_wire(const std::vector<std::string>& names, std::string& wire, std::string& error) {
    wire.clear();
    for (const std::string& name : names) {
        if (name.empty() || name.size() > 255) {
            error = "an ALPN protocol name must be 1 to 255 bytes long";
            return false;
        }
        wire += static_cast<char>(name.size());
        wire += name;
    }
    return true;
}

// The settings both sides share.
bool configure_common(SSL_CTX* ctx, tls_version min, tls_version max, std::string& error) {
    if (min > max) {
        error = "the lowest TLS version is above the highest";
        return false;
    }
    if (SSL_CTX_set_min_proto_version(ctx, protocol_version(min)) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, protocol_version(max)) != 1) {
        error = take_errors("TLS versions");
        return false;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // A peer's end without close_notify must stay visible as a truncation.
    SSL_CTX_clear_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(ctx, forward_secret_suites) != 1) {
        error = take_errors("cipher suites");
        return false;
    }
    // The output queue moves its bytes between retries, and a record that
    // went out is progress the queue can drop at once.
    // Release buffers: a connection between requests holds no record
    // buffers (about 20 KB each way), taken again from OpenSSL's own free
    // list when the next record comes.
    SSL_CTX_set_mode(
        ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // One read takes what has come, rather than a record's header and then
    // its body: a read per record instead of two. What it takes beyond the
    // record is buffered_input, which select cannot see.
    SSL_CTX_set_read_ahead(ctx, 1);
    return true;
}

struct bio_deleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct x509_deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct pkey_deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using bio_ptr = std::unique_ptr<BIO, bio_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

bio_ptr memory_bio(std::string_view text) {
    if (text.size() > INT_MAX) return nullptr;
    return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool pem_text(BIO* b, std::string& out) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    if (n <= 0 || data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(n));
    return true;
}

struct chain_deleter {
    void operator()(STACK_OF(X509) * c) const { sk_X509_pop_free(c, X509_free); }
};
using chain_ptr = std::unique_ptr<STACK_OF(X509), chain_deleter>;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string asn1_text(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The names a leaf serves: its DNS names, else its common name.
std::vector<std::string> served_names(X509* leaf) {
    std::vector<std::string> names;
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
        if (g->type == GEN_DNS) names.push_back(lower(asn1_text(g->d.dNSName)));
    }
    GENERAL_NAMES_free(alt);
    if (!names.empty()) return names;
    X509_NAME* subject = X509_get_subject_name(leaf);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0)
        names.push_back(lower(asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)))));
    return names;
}

// One chain with its key, as the handshake installs it.
struct served_chain {
    x509_ptr leaf;
    pkey_ptr key;
    chain_ptr rest;
    std::string ocsp;  // DER, or empty
};

struct ctx_deleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_deleter>;

// The chains of a server context, and which of them serve each name.
struct chain_set {
    std::vector<served_chain> chains;
    std::map<std::string, std::vector<std::size_t>> by_name;  // "*.example.org" for a wildcard
    std::vector<std::size_t> fallback;
    // One context per set of chains a name is served, holding them: a
    // handshake switches to it, which costs references, where installing
    // the chains in each handshake would check every key against its
    // certificate again.
    std::map<std::vector<std::size_t>, ctx_ptr> contexts;

    SSL_CTX* context_for(const char* requested) const {
        const auto it = contexts.find(for_name(requested));
        return it != contexts.end() ? it->second.get() : nullptr;
    }

    const std::vector<std::size_t>& for_name(const char* requested) const {
        if (requested == nullptr || *requested == '\0') return fallback;
        const std::string name = lower(requested);
        auto it = by_name.find(name);
        if (it != by_name.end()) return it->second;
        const std::size_t dot = name.find('.');
        if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
            it = by_name.find("*" + name.substr(dot));
            if (it != by_name.end()) return it->second;
        }
        return fallback;
    }

    bool add(served_chain c, std::string& error) {
        ERR_clear_error();
        if (X509_check_private_key(c.leaf.get(), c.key.get()) != 1) {
            error = take_errors("the private key does not match the certificate");
            return false;
        }
        const std::size_t index = chains.size();
        for (const std::string& name : served_names(c.leaf.get())) {
            std::vector<std::size_t>& serving = by_name[name];
            if (std::find(serving.begin(), serving.end(), index) == serving.end()) serving.push_back(index);
        }
        chains.push_back(std::move(c));
        return true;
    }

    // The first chain, with the others for its first name.
    void settle() {
        fallback = {0};
        const std::vector<std::string> names = served_names(chains.front().leaf.get());
        if (names.empty()) return;
        for (std::size_t i : by_name[names.front()])
            if (i != 0) fallback.push_back(i);
    }
};

bool read_file(const std::string& file, std::string& out, std::string& error) {
    bio_ptr in(BIO_new_file(file.c_str(), "rb"));
    if (in == nullptr) {
        error = take_errors("OCSP response " + file);
        return false;
    }
    out.clear();
    char buffer[4096];
    int n = 0;
    while ((n = BIO_read(in.get(), buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    if (out.empty()) {
        error = "OCSP response " + file + ": empty";
        return false;
    }
    return true;
}

// A chain read from its PEM text, leaf first.
bool read_chain(BIO* text, served_chain& c, const std::string& what, std::string& error) {
    c.leaf.reset(text != nullptr ? PEM_read_bio_X509(text, nullptr, nullptr, nullptr) : nullptr);
    c.rest.reset(sk_X509_new_null());
    if (c.leaf == nullptr || c.rest == nullptr) {
        error = take_errors(what);
        return false;
    }
    while (X509* next = PEM_read_bio_X509(text, nullptr, nullptr, nullptr)) {
        if (sk_X509_push(c.rest.get(), next) <= 0) {
            X509_free(next);
            error = take_errors(what);
            return false;
        }
    }
    ERR_clear_error();  // the end of the text reads as an error
    return true;
}

bool read_key(BIO* text, served_chain& c, const std::string& what, std::string& error) {
    c.key.reset(text != nullptr ? PEM_read_bio_PrivateKey(text, nullptr, nullptr, nullptr) : nullptr);
    if (c.key == nullptr) {
        error = take_errors(what);
        return false;
    }
    return true;
}

std::shared_ptr<chain_set> load_chains(const std::vector<tls_certificate_files>& files, std::string& error) {
    if (files.empty()) {
        error = "a server needs at least one certificate";
        return nullptr;
    }
    auto set = std::make_shared<chain_set>();
    for (const tls_certificate_files& f : files) {
        ERR_clear_error();
        served_chain c;
        bio_ptr chain(BIO_new_file(f.chain_file.c_str(), "r"));
        if (!read_chain(chain.get(), c, "certificate chain " + f.chain_file, error)) return nullptr;
        bio_ptr key(BIO_new_file(f.key_file.c_str(), "r"));
        if (!read_key(key.get(), c, "private key " + f.key_file, error)) return nullptr;
        if (!f.ocsp_response_file.empty() && !read_file(f.ocsp_response_file, c.ocsp, error)) return nullptr;
        if (!set->add(std::move(c), error)) {
            error = f.key_file + ": " + error;
            return nullptr;
        }
    }
    set->settle();
    return set;
}

}  // namespace

// ---- contexts ----

struct tls_context::state {
    explicit state(SSL_CTX* c, bool server) : ctx(c), is_server(server) { SSL_CTX_set_app_data(ctx, this); }
    ~state() {
        for (auto& kept : sessions) SSL_SESSION_free(kept.second);
        SSL_CTX_free(ctx);
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    SSL_CTX* ctx;
    bool is_server;
    bool verify = true;
    bool resume = true;
    std::string alpn;                              // a server's, in wire form
    std::map<std::string, SSL_SESSION*> sessions;  // a client's: the last one per server name
    // A server's chains: replaced whole by a reload, while each handshake
    // installs its own references to the ones it picked.
    std::shared_ptr<const chain_set> chains;
    std::vector<tls_certificate_files> files;  // what reload reads again
    tls_server_options options;                // what the chains' contexts are made with

    // Before the server's certificate is chosen, with the client's SNI known.
    static int select_chain(SSL* ssl, void* arg) {
        const auto& self = *static_cast<const state*>(arg);
        if (self.chains == nullptr) return 1;
        SSL_CTX* serving = self.chains->context_for(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
        return serving != nullptr && SSL_set_SSL_CTX(ssl, serving) != nullptr ? 1 : 0;
    }

    // A client asked for the certificate's status: the response kept for the
    // leaf that the handshake chose, if any.
    static int staple(SSL* ssl, void* arg) {
        const auto& self = *static_cast<const state*>(arg);
        const X509* leaf = SSL_get_certificate(ssl);
        if (self.chains == nullptr || leaf == nullptr) return SSL_TLSEXT_ERR_NOACK;
        for (const served_chain& c : self.chains->chains) {
            if (c.leaf.get() != leaf || c.ocsp.empty()) continue;
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(c.ocsp.data(), c.ocsp.size()));
            if (copy == nullptr) return SSL_TLSEXT_ERR_NOACK;
            SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(c.ocsp.size()));  // takes it over
            return SSL_TLSEXT_ERR_OK;
        }
        return SSL_TLSEXT_ERR_NOACK;
    }

    static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                           const unsigned char* in, unsigned int in_length, void* arg) {
        const auto& self = *static_cast<const state*>(arg);
        unsigned char* chosen = nullptr;
        const auto* ours = reinterpret_cast<const unsigned char*>(self.alpn.data());
        if (SSL_select_next_proto(&chosen, out_length, ours, static_cast<unsigned int>(self.alpn.size()), in,
                                  in_length) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

    // A client's new session; keeping it takes over the reference (1).
    static int remember_session(SSL* ssl, SSL_SESSION* session) {
        auto* self = static_cast<state*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        const auto* owner = static_cast<const tls_transport*>(SSL_get_app_data(ssl));
        if (self == nullptr || owner == nullptr || owner->session_key_.empty()) return 0;
        const auto it = self->sessions.find(owner->session_key_);
        if (it != self->sessions.end()) {
            SSL_SESSION_free(it->second);
            it->second = session;
            return 1;
        }
        if (self->sessions.size() >= remembered_names) {
            SSL_SESSION_free(self->sessions.begin()->second);
            self->sessions.erase(self->sessions.begin());
        }
        self->sessions.emplace(owner->session_key_, session);
        return 1;
    }

    SSL_SESSION* session_for(const std::string& key) const {
        const auto it = sessions.find(key);
        return it == sessions.end() ? nullptr : it->second;
    }
};

namespace {

// A server's settings, on its own context and on those of its chains, whose
// callbacks all go to `owner`: a handshake reads some from the one it
// switched to.
bool configure_server(SSL_CTX* ctx, const tls_server_options& options, tls_context::state& owner,
                      std::string& error) {
    if (!configure_common(ctx, options.min_version, options.max_version, error)) return false;
    SSL_CTX_set_dh_auto(ctx, 1);  // for the DHE suites
    SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1);
    // OpenSSL reads a size of 0 as no limit at all.
    if (options.session_cache_size == 0) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        SSL_CTX_sess_set_cache_size(ctx, static_cast<long>(options.session_cache_size));
    }
    if (!options.session_tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // Our order of suites, strongest first, but ChaCha20 for a client that
    // puts it first (one without AES instructions).
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    if (!owner.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, &tls_context::state::select_alpn, &owner);
    SSL_CTX_set_tlsext_status_cb(ctx, &tls_context::state::staple);
    SSL_CTX_set_tlsext_status_arg(ctx, &owner);
    using wanted = tls_server_options::client_certificates;
    if (options.client_certificate == wanted::none) return true;
    if (ctx != owner.ctx) {
        // A chain's context, made now or by a reload: the CAs read when the
        // context was made, not the file as it is today.
        STACK_OF(X509_NAME)* names = SSL_dup_CA_list(SSL_CTX_get_client_CA_list(owner.ctx));
        if (names == nullptr) {
            error = take_errors("client CAs");
            return false;
        }
        SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(owner.ctx));  // shared
        SSL_CTX_set_client_CA_list(ctx, names);                           // takes them over
    } else {
        if (options.client_ca_file.empty()) {
            error = "client certificates need a CA file to verify them against";
            return false;
        }
        if (SSL_CTX_load_verify_locations(ctx, options.client_ca_file.c_str(), nullptr) != 1) {
            error = take_errors("client CA file " + options.client_ca_file);
            return false;
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.client_ca_file.c_str());
        if (names == nullptr) {
            error = take_errors("client CA file " + options.client_ca_file);
            return false;
        }
        SSL_CTX_set_client_CA_list(ctx, names);  // takes them over
    }
    SSL_CTX_set_verify(
        ctx,
        SSL_VERIFY_PEER |
            (options.client_certificate == wanted::require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        nullptr);
    return true;
}

std::shared_ptr<tls_context::state> new_server_state(const tls_server_options& options, std::string& error) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = take_errors("SSL_CTX_new");
        return nullptr;
    }
    auto s = std::make_shared<tls_context::state>(ctx, true);
    s->options = options;
    if (!alpn_wire(options.alpn, s->alpn, error) || !configure_server(ctx, options, *s, error))
        return nullptr;
    return s;
}

// A context for each set of chains that serves a name, holding them.
bool make_contexts(chain_set& set, tls_context::state& owner, std::string& error) {
    std::vector<const std::vector<std::size_t>*> groups{&set.fallback};
    for (const auto& named : set.by_name) groups.push_back(&named.second);
    for (const std::vector<std::size_t>* group : groups) {
        if (set.contexts.count(*group) != 0) continue;
        ERR_clear_error();
        ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
        if (ctx == nullptr) {
            error = take_errors("SSL_CTX_new");
            return false;
        }
        if (!configure_server(ctx.get(), owner.options, owner, error)) return false;
        // Backwards: of two chains of one key type, the first given stays.
        for (auto i = group->rbegin(); i != group->rend(); ++i) {
            const served_chain& c = set.chains[*i];
            if (SSL_CTX_use_certificate(ctx.get(), c.leaf.get()) != 1 ||
                SSL_CTX_use_PrivateKey(ctx.get(), c.key.get()) != 1 ||
                SSL_CTX_set1_chain(ctx.get(), c.rest.get()) != 1) {
                error = take_errors("certificate chain");
                return false;
            }
        }
        set.contexts.emplace(*group, std::move(ctx));
    }
    return true;
}

// The chains go in by handshake, so that a reload can replace them.
bool serve_chains(tls_context::state& s, std::shared_ptr<chain_set> chains, std::string& error) {
    if (!make_contexts(*chains, s, error)) return false;
    s.chains = std::move(chains);
    SSL_CTX_set_cert_cb(s.ctx, &tls_context::state::select_chain, &s);
    return true;
}

bool check_key(SSL_CTX* ctx, std::string& error) {
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = take_errors("the private key does not match the certificate");
        return false;
    }
    return true;
}

}  // namespace

tls_context tls_context::server(const std::string& certificate_chain_file,
                                const std::string& private_key_file, const tls_server_options& options,
                                std::string& error) {
    return server({tls_certificate_files{certificate_chain_file, private_key_file, {}}}, options, error);
}

tls_context tls_context::server(const std::vector<tls_certificate_files>& certificates,
                                const tls_server_options& options, std::string& error) {
    std::shared_ptr<state> s = new_server_state(options, error);
    if (s == nullptr) return {};
    std::shared_ptr<chain_set> chains = load_chains(certificates, error);
    if (chains == nullptr || !serve_chains(*s, std::move(chains), error)) return {};
    s->files = certificates;
    return tls_context(std::move(s));
}

tls_context tls_context::server_from_pem(std::string_view certificate_chain_pem,
                                         std::string_view private_key_pem, const tls_server_options& options,
                                         std::string& error) {
    std::shared_ptr<state> s = new_server_state(options, error);
    if (s == nullptr) return {};
    auto chains = std::make_shared<chain_set>();
    served_chain c;
    ERR_clear_error();
    bio_ptr chain = memory_bio(certificate_chain_pem);
    bio_ptr key = memory_bio(private_key_pem);
    if (!read_chain(chain.get(), c, "certificate", error) || !read_key(key.get(), c, "private key", error) ||
        !chains->add(std::move(c), error))
        return {};
    chains->settle();
    if (!serve_chains(*s, std::move(chains), error)) return {};
    return tls_context(std::move(s));
}

bool tls_context::reload(std::string& error) {
    if (state_ == nullptr || !state_->is_server || state_->files.empty()) {
        error = "only a server context made from files can reload";
        return false;
    }
    std::shared_ptr<chain_set> chains = load_chains(state_->files, error);
    if (chains == nullptr || !make_contexts(*chains, *state_, error)) return false;
    state_->chains = std::move(chains);
    return true;
}

tls_context tls_context::client(const tls_client_options& options, std::string& error) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        error = take_errors("SSL_CTX_new");
        return {};
    }
    auto s = std::make_shared<state>(ctx, false);
    if (!configure_common(ctx, options.min_version, options.max_version, error)) return {};
    s->verify = !options.insecure_skip_verification;
    s->resume = options.resume_sessions;
    SSL_CTX_set_verify(ctx, s->verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (options.trust_system_store && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        error = take_errors("the system's CA certificates");
        return {};
    }
    if (!options.trusted_ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx, options.trusted_ca_file.c_str(), nullptr) != 1) {
        error = take_errors("CA file " + options.trusted_ca_file);
        return {};
    }
    if (!options.trusted_ca_pem.empty()) {
        bio_ptr text = memory_bio(options.trusted_ca_pem);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        int added = 0;
        while (X509* ca = text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr) : nullptr) {
            const int ok = X509_STORE_add_cert(store, ca);
            X509_free(ca);
            if (ok != 1) {
                error = take_errors("trusted CA certificate");
                return {};
            }
            ++added;
        }
        ERR_clear_error();
        if (added == 0) {
            error = "trusted CA text: no PEM certificate in it";
            return {};
        }
    }
    if (s->verify && !options.trust_system_store && options.trusted_ca_file.empty() &&
        options.trusted_ca_pem.empty()) {
        error = "nothing to verify the server against: no CA trusted";
        return {};
    }
    if (!options.certificate_file.empty() || !options.private_key_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, options.certificate_file.c_str()) != 1) {
            error = take_errors("client certificate " + options.certificate_file);
            return {};
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, options.private_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            error = take_errors("client private key " + options.private_key_file);
            return {};
        }
        if (!check_key(ctx, error)) return {};
    }
    std::string wire;
    if (!alpn_wire(options.alpn, wire, error)) return {};
    // SSL_CTX_set_alpn_protos returns 0 on success.
    if (!wire.empty() && SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                                 static_cast<unsigned int>(wire.size())) != 0) {
        error = take_errors("ALPN");
        return {};
    }
    if (s->resume) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, &state::remember_session);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    return tls_context(std::move(s));
}

bool tls_context::is_server() const { return state_ != nullptr && state_->is_server; }

std::unique_ptr<transport> tls_context::make_transport(std::string_view server_name) const {
    if (state_ == nullptr) return nullptr;
    return std::make_unique<tls_transport>(state_, server_name);
}

ssl_ctx_st* tls_context::native_handle() const { return state_ != nullptr ? state_->ctx : nullptr; }

bool use_tls(connection& c, const tls_context& context, std::string_view server_name) {
    if (!context) return false;
    return c.set_transport(context.make_transport(server_name));
}

listener::factory over_tls(tls_context context, listener::factory make) {
    return [context = std::move(context), make = std::move(make)]() -> std::unique_ptr<connection> {
        std::unique_ptr<connection> c = make ? make() : nullptr;
        if (c != nullptr && !use_tls(*c, context)) return nullptr;
        return c;
    };
}

tls_transport* tls_of(const connection& c) { return dynamic_cast<tls_transport*>(c.transport_layer()); }

// The records a connection writes gather in its transport's buffer, and
// push() puts them on the socket: a handshake's last flight, an answer and
// the goodbye written in one callback leave in one send, which wakes the
// peer once. A full buffer goes out first; while the socket has no room
// the write waits, and OpenSSL keeps the rest of the record for the retry.
struct tls_gather {
    static int write(BIO* b, const char* data, int size) {
        BIO_clear_retry_flags(b);
        tls_transport& t = *static_cast<tls_transport*>(BIO_get_data(b));
        if (t.output_.room() == 0) {
            const transport_result p = t.push();
            if (p.status == transport_status::want_write) {
                BIO_set_retry_write(b);
                return -1;
            }
            if (p.status != transport_status::done) {
                errno = p.error;
                return -1;
            }
        }
        const std::size_t n = std::min(static_cast<std::size_t>(size), t.output_.room());
        t.output_.append(data, n);
        return static_cast<int>(n);
    }
};

namespace {

long gather_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int gather_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* gather_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sockdispatch gather");
        if (m != nullptr &&
            (BIO_meth_set_write(m, &tls_gather::write) != 1 || BIO_meth_set_ctrl(m, &gather_ctrl) != 1 ||
             BIO_meth_set_create(m, &gather_create) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

// ---- one connection ----

tls_transport::tls_transport(std::shared_ptr<tls_context::state> context, std::string_view server_name)
    : context_(std::move(context)), server_name_(server_name) {}

tls_transport::~tls_transport() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

bool tls_transport::start(int fd, bool server) {
    if (ssl_ != nullptr || context_ == nullptr) {
        error_ = "TLS started twice";
        return false;
    }
    if (server != context_->is_server) {
        error_ = server ? "a client's TLS context on an accepted connection"
                        : "a server's TLS context on a connection that connects";
        return false;
    }
    ERR_clear_error();
    ssl_ = SSL_new(context_->ctx);
    BIO* in = ssl_ != nullptr ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    BIO* out = in != nullptr && gather_method() != nullptr ? BIO_new(gather_method()) : nullptr;
    if (out == nullptr) {
        BIO_free(in);
        error_ = take_errors("SSL_new");
        return false;
    }
    BIO_set_data(out, this);
    SSL_set_bio(ssl_, in, out);  // takes both
    fd_ = fd;
    SSL_set_app_data(ssl_, this);
    // A record goes out whole or in pieces that the peer cannot use until the
    // last one arrives: holding a piece back for an acknowledgement stalls both.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // not TCP (a socketpair): nothing to do
    if (server) {
        SSL_set_accept_state(ssl_);
        return true;
    }
    return start_client(fd);
}

bool tls_transport::start_client(int fd) {
    SSL_set_connect_state(ssl_);
    const bool by_name = !server_name_.empty() && !is_address(server_name_);
    const std::string address = by_name || !server_name_.empty() ? server_name_ : peer_address(fd);
    session_key_ = by_name ? server_name_ : address;
    // SNI carries names only, never addresses.
    if (by_name && SSL_set_tlsext_host_name(ssl_, server_name_.c_str()) != 1) {
        error_ = take_errors("server name " + server_name_);
        return false;
    }
    if (context_->verify) {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int ok = by_name ? SSL_set1_host(ssl_, server_name_.c_str())
                               : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str());
        if (ok != 1) {
            error_ = take_errors("the name to verify, " + (by_name ? server_name_ : address));
            return false;
        }
    }
    if (context_->resume && !session_key_.empty()) {
        if (SSL_SESSION* kept = context_->session_for(session_key_)) SSL_set_session(ssl_, kept);
    }
    return true;
}

transport_result tls_transport::handshake() {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    const int err = errno;
    // Done: its last flight (a server's tickets, a client's Finished) waits
    // for the next push, with what the protocol writes first.
    if (r == 1) return {};
    return pushed_after(outcome(r, err));
}

// A step that waits for the peer sends what it wrote first; a failed one its alert.
transport_result tls_transport::pushed_after(const transport_result& step) {
    if (held_output() == 0) return step;
    const transport_result p = push();
    if (step.status == transport_status::want_read && p.status != transport_status::done) return p;
    return step;
}

transport_result tls_transport::push() {
    while (!output_.empty()) {
        const ssize_t n = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return {transport_status::want_write, 0, 0};
            return {transport_status::failed, 0, err};
        }
        output_.consume(static_cast<std::size_t>(n));  // empty, it gives its block back
    }
    return {};
}

transport_result tls_transport::read(char* buffer, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl_, buffer, static_cast<int>(size < INT_MAX ? size : INT_MAX));
    const int err = errno;
    if (r > 0) {
        held_part_ = false;
        return {transport_status::done, static_cast<std::size_t>(r), 0};
    }
    const transport_result o = outcome(r, err);
    if (o.status == transport_status::want_read) held_part_ = true;
    return o;
}

transport_result tls_transport::write(const char* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write(ssl_, data, static_cast<int>(size < INT_MAX ? size : INT_MAX));
    const int err = errno;
    if (r > 0) return {transport_status::done, static_cast<std::size_t>(r), 0};
    return outcome(r, err);
}

transport_result tls_transport::shutdown() {
    // Asked again once ours is written, OpenSSL would read for the peer's;
    // a close_notify the full buffer refused it still holds, and sends.
    if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0 || goodbye_waits_) {
        const transport_result o = send_close_notify();
        goodbye_waits_ = o.status == transport_status::want_write;
        if (o.status != transport_status::done) return pushed_after(o);
    }
    return push();
}

transport_result tls_transport::send_close_notify() {
    ERR_clear_error();
    errno = 0;
    // A key update still to be sent keeps the connection in a handshake,
    // where a goodbye is refused: it goes out first.
    if (SSL_in_init(ssl_)) {
        const int h = SSL_do_handshake(ssl_);
        const int h_err = errno;
        if (h != 1) return outcome(h, h_err);
        errno = 0;
    }
    const int r = SSL_shutdown(ssl_);
    const int err = errno;
    if (r >= 0) return {};  // 0: ours is written, the peer's has not come
    const transport_result o = outcome(r, err);
    // Waiting to read means ours is out and it waits for the peer's: enough.
    if (o.status == transport_status::want_read) return {};
    return o;
}

bool tls_transport::buffered_input() const {
    // Decrypted bytes, or records read ahead off the socket. Part of a record
    // still on its way must not count, or the connection would poll for it
    // without end: once a read wanted more, what is held is such a part.
    return ssl_ != nullptr && (SSL_pending(ssl_) > 0 || (!held_part_ && SSL_has_pending(ssl_) == 1));
}

transport_result tls_transport::outcome(int result, int err) {
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return {transport_status::want_read, 0, 0};
        case SSL_ERROR_WANT_WRITE:
            return {transport_status::want_write, 0, 0};
        case SSL_ERROR_ZERO_RETURN:
            return {transport_status::closed, 0, 0};
        case SSL_ERROR_SYSCALL:
            if (err != 0) {
                ERR_clear_error();
                return {transport_status::failed, 0, err};
            }
            note_failure("the peer closed the connection");
            return {transport_status::truncated, 0, 0};
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                note_failure("the peer closed the connection");
                return {transport_status::truncated, 0, 0};
            }
            note_failure("TLS");
            return {transport_status::broken, 0, 0};
        default:
            note_failure("TLS");
            return {transport_status::broken, 0, 0};
    }
}

// Keeps the first reason only: the later ones follow from it.
void tls_transport::note_failure(const char* what) {
    if (!error_.empty()) {
        ERR_clear_error();
        return;
    }
    error_ = take_errors(what);
    const long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
        error_ += ": ";
        error_ += X509_verify_cert_error_string(verified);
    }
}

std::string_view tls_transport::alpn() const {
    if (ssl_ == nullptr) return {};
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &name, &length);
    return name == nullptr ? std::string_view()
                           : std::string_view(reinterpret_cast<const char*>(name), length);
}

std::string_view tls_transport::version() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

std::string_view tls_transport::cipher() const {
    if (ssl_ == nullptr) return {};
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    return c != nullptr ? SSL_CIPHER_get_name(c) : "";
}

std::string_view tls_transport::server_name() const {
    if (ssl_ == nullptr || context_ == nullptr || !context_->is_server) return server_name_;
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
}

bool tls_transport::session_reused() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

namespace {

// The peer's certificate once the handshake verified it.
X509* verified_peer(SSL* ssl) {
    if (ssl == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
    return SSL_get0_peer_certificate(ssl);
}

}  // namespace

std::string tls_transport::peer_subject() const {
    X509* peer = verified_peer(ssl_);
    bio_ptr text(peer != nullptr ? BIO_new(BIO_s_mem()) : nullptr);
    std::string out;
    if (text == nullptr ||
        X509_NAME_print_ex(text.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) < 0 ||
        !pem_text(text.get(), out))
        out.clear();
    return out;
}

std::vector<std::string> tls_transport::peer_alt_names() const {
    std::vector<std::string> names;
    X509* peer = verified_peer(ssl_);
    if (peer == nullptr) return names;
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
        if (g->type == GEN_DNS || g->type == GEN_EMAIL || g->type == GEN_URI) {
            names.push_back(asn1_text(g->d.ia5));
        } else if (g->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            const int length = ASN1_STRING_length(g->d.iPAddress);
            const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
            if (family != 0 && ::inet_ntop(family, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text))
                names.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(alt);
    return names;
}

// ---- throw-away certificates ----

namespace {

bool add_extension(X509* x, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    const int ok = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1;
}

}  // namespace

bool make_self_signed_certificate(const std::vector<std::string>& names, pem_certificate& out,
                                  std::string& error, int days) {
    if (names.empty()) {
        error = "a certificate needs at least one name";
        return false;
    }
    ERR_clear_error();
    pkey_ptr key(EVP_EC_gen("P-256"));
    x509_ptr x(X509_new());
    if (key == nullptr || x == nullptr) {
        error = take_errors("key generation");
        return false;
    }
    std::uint64_t serial = 0;
    std::string alt_names;
    for (const std::string& name : names) {
        if (!alt_names.empty()) alt_names += ',';
        alt_names += (is_address(name) ? "IP:" : "DNS:") + name;
    }
    X509_NAME* subject = X509_get_subject_name(x.get());
    // One reading of the clock for both ends: the span is the days asked, to the second.
    std::time_t now = std::time(nullptr);
    const bool ok = now != static_cast<std::time_t>(-1) && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
                    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1 &&
                    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1) == 1 &&
                    X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now) != nullptr &&
                    X509_time_adj_ex(X509_getm_notAfter(x.get()), days, -3600, &now) != nullptr &&
                    X509_set_pubkey(x.get(), key.get()) == 1 &&
                    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>(names.front().c_str()),
                                               -1, -1, 0) == 1 &&
                    X509_set_issuer_name(x.get(), subject) == 1 &&
                    add_extension(x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                    add_extension(x.get(), NID_key_usage, "critical,digitalSignature") &&
                    add_extension(x.get(), NID_ext_key_usage, "serverAuth") &&
                    add_extension(x.get(), NID_subject_key_identifier, "hash") &&
                    add_extension(x.get(), NID_subject_alt_name, alt_names) &&
                    X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = take_errors("certificate");
        return false;
    }
    bio_ptr certificate(BIO_new(BIO_s_mem()));
    bio_ptr private_key(BIO_new(BIO_s_mem()));
    if (certificate == nullptr || private_key == nullptr ||
        PEM_write_bio_X509(certificate.get(), x.get()) != 1 ||
        PEM_write_bio_PrivateKey(private_key.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        !pem_text(certificate.get(), out.certificate) || !pem_text(private_key.get(), out.private_key)) {
        error = take_errors("PEM");
        return false;
    }
    return true;
}

}  // namespace sockdispatch
