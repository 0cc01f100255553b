// TLS under any connection, on OpenSSL 3 (the sockdispatch::tls target): a
// protocol written on `connection` runs over it unchanged.
//
//   std::string error;
//   tls_server_options options;
//   options.alpn = {"http/1.1"};
//   tls_context tls = tls_context::server("chain.pem", "key.pem", options, error);
//   if (!tls) ... error says why ...
//   listener l(loop, over_tls(tls, [&] { return std::make_unique<http>(loop); }));
//
//   tls_context client = tls_context::client({}, error);  // the system's CAs
//   my_client& c = loop.make<my_client>(loop);
//   use_tls(c, client, "example.org");  // the name the certificate must carry; SNI
//   c.connect_to("192.0.2.7", 443);
//
// The defaults are the safe ones: TLS 1.2 and 1.3 only, forward-secret AEAD
// suites only for 1.2, no renegotiation, no compression. A server resumes
// sessions by ticket and from its cache; a client verifies the chain against
// the trusted CAs and the peer's name, sends SNI, and resumes the last session
// it got from the same name. A peer's end without close_notify ends the
// connection as close_reason::truncated; a failed handshake or record as
// tls_failed, with OpenSSL's reason in connection::transport_error().
// close_after_send sends close_notify; close_now, eviction and timeouts do
// not, and a session so ended leaves the server's cache. The transport sets
// TCP_NODELAY: a record held back in part is of no use to the peer. What one
// callback writes (with a server's tickets and a close_notify) gathers and
// leaves in one send as the callback returns: the peer wakes once for it.
// The records wait in a block of the thread's buffer pool (64 KiB) only until
// they are on the socket: an idle connection holds none.
#ifndef SOCKDISPATCH_TLS_H
#define SOCKDISPATCH_TLS_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sockdispatch/host/byte_buffer.h"
#include "sockdispatch/host/connection.h"
#include "sockdispatch/host/listener.h"
#include "sockdispatch/host/transport.h"

struct ssl_st;
struct ssl_ctx_st;

namespace sockdispatch {

enum class tls_version { tls1_2, tls1_3 };

struct tls_server_options {
    // Application protocols, the preferred first ("http/1.1"). A client that
    // offers ALPN but none of these is refused (no_application_protocol): it
    // would speak something this server does not. A client that offers none
    // gets none. Empty: ALPN is not answered.
    std::vector<std::string> alpn;
    tls_version min_version = tls_version::tls1_2;
    tls_version max_version = tls_version::tls1_3;
    bool session_tickets = true;            // off: resumption from the cache alone
    std::size_t session_cache_size = 1024;  // sessions kept for resumption; 0: no cache
    // Client certificates, verified against the CAs of client_ca_file (read
    // once: a reload reads the server's own chains). With `request`, a client
    // may send none; one it sends must verify.
    enum class client_certificates { none, request, require };
    client_certificates client_certificate = client_certificates::none;
    std::string client_ca_file;
};

// One certificate chain (leaf first) and its private key, PEM files; the
// names it serves are its leaf's DNS names (its common name without any).
// `ocsp_response_file`: a DER OCSP response for the leaf, stapled for
// clients that ask; the operator keeps it fresh and reloads.
struct tls_certificate_files {
    std::string chain_file;
    std::string key_file;
    std::string ocsp_response_file;
};

struct tls_client_options {
    bool trust_system_store = true;  // the system's CA certificates
    std::string trusted_ca_file;     // a PEM file of further CA certificates to trust
    std::string trusted_ca_pem;      // PEM text of further CA certificates to trust
    std::vector<std::string> alpn;   // offered, the preferred first
    tls_version min_version = tls_version::tls1_2;
    tls_version max_version = tls_version::tls1_3;
    bool resume_sessions = true;  // offers each server name's last session again
    // A certificate to present when the server asks for one: PEM chain and key.
    std::string certificate_file;
    std::string private_key_file;
    // Accepts any certificate for any name: whoever sits on the path can read
    // and change everything. For a test against a server of your own only.
    bool insecure_skip_verification = false;
};

// A configured SSL_CTX, shared by the connections made with it (a copy
// shares it too; it lives until the last connection using it has gone).
class tls_context {
public:
    struct state;

    tls_context() = default;  // none: false

    // A server's certificate chain (leaf first) and its private key, from
    // PEM files; the key must match the certificate.
    static tls_context server(const std::string& certificate_chain_file, const std::string& private_key_file,
                              const tls_server_options& options, std::string& error);
    // Several chains, picked per handshake by the client's server name (SNI):
    // an exact name first, then a "*." name standing for one label. Chains
    // of several key types (RSA, ECDSA) for one name are offered together,
    // and the handshake takes the one the client supports. A client sending
    // no name, or one no chain carries, gets the first chain (with the
    // others for its first name).
    static tls_context server(const std::vector<tls_certificate_files>& certificates,
                              const tls_server_options& options, std::string& error);
    // The same from PEM text (make_self_signed_certificate, say).
    static tls_context server_from_pem(std::string_view certificate_chain_pem,
                                       std::string_view private_key_pem, const tls_server_options& options,
                                       std::string& error);
    static tls_context client(const tls_client_options& options, std::string& error);

    explicit operator bool() const { return state_ != nullptr; }
    bool is_server() const;
    // A server made from files reads them all again; the new chains serve
    // the handshakes from now on, connections already open keep theirs.
    // False, with `error`, when any of them fails: the old ones stay.
    bool reload(std::string& error);
    // A transport for one connection; see use_tls for server_name.
    std::unique_ptr<transport> make_transport(std::string_view server_name = {}) const;
    // For a setting this interface has no word for.
    ssl_ctx_st* native_handle() const;

private:
    explicit tls_context(std::shared_ptr<state> s) : state_(std::move(s)) {}
    std::shared_ptr<state> state_;
};

// Makes c speak TLS: before adopt (over_tls does it for a listener) or
// connect_to. For a client, `server_name` is the DNS name the certificate must
// carry, also sent as SNI; empty (or an IP address): the certificate must
// carry the address connected to. False once c has started, or without a
// context.
bool use_tls(connection& c, const tls_context& context, std::string_view server_name = {});

// A listener factory whose connections are make()'s, over TLS.
listener::factory over_tls(tls_context context, listener::factory make);

// One connection's TLS. What it reports is known once the handshake completed.
class tls_transport final : public transport {
public:
    tls_transport(std::shared_ptr<tls_context::state> context, std::string_view server_name);
    ~tls_transport() override;
    tls_transport(const tls_transport&) = delete;
    tls_transport& operator=(const tls_transport&) = delete;

    std::string_view alpn() const;         // the agreed protocol, or empty
    std::string_view version() const;      // "TLSv1.3"
    std::string_view cipher() const;       // "TLS_AES_256_GCM_SHA384"
    std::string_view server_name() const;  // a client's: what it asked for; a server's: the SNI it got
    bool session_reused() const;
    // The peer's certificate, verified: its subject ("CN=alice,O=Example",
    // RFC 2253), and its subjectAltName DNS names, addresses, emails and URIs.
    // Empty when the peer presented none.
    std::string peer_subject() const;
    std::vector<std::string> peer_alt_names() const;
    ssl_st* native_handle() const { return ssl_; }

    bool start(int fd, bool server) override;
    transport_result handshake() override;
    transport_result read(char* buffer, std::size_t size) override;
    transport_result write(const char* data, std::size_t size) override;
    transport_result shutdown() override;
    bool buffered_input() const override;
    transport_result push() override;
    std::size_t held_output() const override { return output_.size(); }
    const std::string& error_text() const override { return error_; }

private:
    friend struct tls_context::state;
    friend struct tls_gather;
    bool start_client(int fd);
    transport_result outcome(int result, int err);
    transport_result pushed_after(const transport_result& step);
    transport_result send_close_notify();
    void note_failure(const char* what);

    std::shared_ptr<tls_context::state> context_;
    std::string server_name_;
    std::string session_key_;
    std::string error_;
    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    // Records written and not yet on the socket. A block of the thread's
    // buffer pool while it holds any, so an idle connection holds none; the
    // size of a connection's default output queue, so one pool serves both.
    static constexpr std::size_t gathered_most = 64 * 1024;
    byte_buffer output_{gathered_most};
    bool goodbye_waits_ = false;  // our close_notify waits in OpenSSL for room here
    bool held_part_ = false;      // the last read wanted more: what it holds is part of a record
};

// The TLS transport of c, or null.
tls_transport* tls_of(const connection& c);

// A throw-away certificate and its key, in PEM.
struct pem_certificate {
    std::string certificate;
    std::string private_key;
};

// Self-signed, EC P-256, valid from an hour ago for `days`. Each name goes
// into subjectAltName, as an address if it is an IPv4 or IPv6 address, else
// as a DNS name; the first is also the subject's common name.
bool make_self_signed_certificate(const std::vector<std::string>& names, pem_certificate& out,
                                  std::string& error, int days = 30);

}  // namespace sockdispatch

#endif
