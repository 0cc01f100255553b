// A server's certificates: the chain picked by the client's server name,
// chains read again while connections go on, client certificates verified
// against a CA; and the server's order of cipher suites. The certificates come from openssl, made here in a
// temporary directory: a test CA, leaves it signs, and a CA it does not know.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tls_support.h"

namespace tls_test {
namespace {

// A directory of certificates made by the openssl command for one test.
class openssl_dir {
public:
    // mkdtemp fills in the X's inside the string it is given, so the pattern has to be writable
    // storage of our own. path_ is set only on success and stays empty otherwise.
    openssl_dir() {
        std::string pattern = ::testing::TempDir() + "tls-certs-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // An empty path_ means no directory was made, so nothing is removed. The error_code overload
    // reports a failed removal without throwing, which a destructor must not do.
    ~openssl_dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes <name>.pem, self-signed with the name as its common name, and <name>.key. -nodes
    // leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    bool ca(const std::string& name) {
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                   name + " -keyout " + file(name + ".key") + " -out " + file(name + ".pem"));
    }
    // A leaf signed by `ca`, with subject and subjectAltName as given; its
    // key "ec" or "rsa".
    bool leaf(const std::string& name, const std::string& ca, const std::string& subject,
              const std::string& alt, const std::string& key = "ec") {
        // Any value other than "rsa" gives an EC key on P-256.
        const std::string new_key =
            key == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
        // With -CA and -CAkey, req -x509 signs with the CA's key in one step, with no request file
        // in between. CA:FALSE is spelled out because openssl's usual configuration marks what req
        // -x509 makes as a CA. The single quotes keep the shell from expanding the * of a wildcard
        // name.
        return run("openssl req -x509 " + new_key + " -nodes -days 2 -subj '" + subject +
                   "' -addext basicConstraints=critical,CA:FALSE -addext 'subjectAltName=" + alt + "' -CA " +
                   file(ca + ".pem") + " -CAkey " + file(ca + ".key") + " -keyout " + file(name + ".key") +
                   " -out " + file(name + ".pem"));
    }
    // Builds only the paths and does not look at the files. The last member stays empty; the
    // stapling test sets ocsp_response_file on the result itself.
    tls_certificate_files files(const std::string& name) const {
        return {file(name + ".pem"), file(name + ".key"), {}};
    }
    // Overwrites both files of `to`. The reload tests use it to change what lies under a name the
    // server context was made with, while the source pair stays intact for the next copy.
    bool copy(const std::string& from, const std::string& to) {
        return run("cp " + file(from + ".pem") + " " + file(to + ".pem") + " && cp " + file(from + ".key") +
                   " " + file(to + ".key"));
    }

private:
    // True only when the shell ran and the command exited with 0. openssl's key generation chatter
    // goes to stderr, which is dropped, so a caller learns that a command failed but not why.
    static bool run(const std::string& command) {
        return std::system((command + " 2>/dev/null").c_str()) == 0;
    }
    std::string path_;
};

// Gives the slash form in the order the certificate holds it, such as "/CN=a.test/O=ec", cut to
// fit the buffer. peer_subject(), used further down for client certificates, gives another form. A
// null certificate gives an empty string.
std::string subject_of(const X509* x) {
    if (x == nullptr) return {};
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(x), text, sizeof text);
    return text;
}

// What the client was served: the leaf's subject and key type.
struct served {
    bool connected = false;
    // What ask() waits for: once it is set, the connection has no more to write here.
    bool closed = false;
    std::string subject;
    // "rsa" or "ec"; empty when there was no leaf to look at.
    std::string key_type;
};

// Connects, notes the chain it was served and closes at once, without sending anything. It writes
// through a reference, so the served it is given has to live until on_closed has run.
class look : public connection {
public:
    look(event_loop& loop, served& s) : connection(loop), s_(s) {}
    void on_connected() override {
        s_.connected = true;
        if (tls_transport* t = tls_of(*this)) {
            // A get0 call lends the certificate without adding a reference: it is not freed here,
            // and what the test needs is copied into strings before the connection closes.
            const X509* leaf = SSL_get0_peer_certificate(t->native_handle());
            s_.subject = subject_of(leaf);
            const EVP_PKEY* key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
            // Every key that is not RSA counts as "ec", which is enough because leaf() makes just
            // these two kinds.
            s_.key_type = key == nullptr ? "" : EVP_PKEY_is_a(key, "RSA") ? "rsa" : "ec";
        }
        close_now();
    }
    void on_closed(close_reason, int) override { s_.closed = true; }

private:
    served& s_;
};

class tls_certificates : public tls_loop_test {
protected:
    // What connections still open when a test ends report to as the loop
    // closes them: it outlives the loop.
    seen at_server;
    // Filled by the reload test's long-lived talker. It is a member for the same reason as
    // at_server: that connection is still open when the test body returns.
    served first;
    std::string heard;

    // A client that takes any certificate, so the test sees which one came;
    // its signature algorithms narrowed to one key type when asked.
    served ask(int port, const std::string& server_name, const char* sigalgs = nullptr) {
        tls_client_options options;
        options.insecure_skip_verification = true;
        options.trust_system_store = false;
        std::string error;
        tls_context client = tls_context::client(options, error);
        EXPECT_TRUE(client) << error;
        // The list says which signatures the client accepts from the server, so a server holding
        // both key types has to choose the chain whose key can make one of them.
        if (sigalgs != nullptr) {
            EXPECT_EQ(SSL_CTX_set1_sigalgs_list(client.native_handle(), sigalgs), 1);
        }
        served s;
        look& c = loop().make<look>(loop(), s);
        EXPECT_TRUE(use_tls(c, client, server_name));
        EXPECT_TRUE(c.connect_to("127.0.0.1", port));
        // s is a local that the connection refers to, so the function may not return before
        // on_closed has been seen.
        EXPECT_TRUE(run_until([&] { return s.closed; }));
        return s;
    }
};

// ---- by name ----

struct sni_case {
    const char* name;
    // Empty for a client that sends no server name.
    std::string server_name;
    const char* sigalgs;  // null: the client's defaults
    // In the form of subject_of(), with the O= part telling apart two leaves of one name.
    const char* subject;
    const char* key_type;
    // gtest finds this by argument lookup and prints the case's name; without it a failure would
    // show the struct as raw bytes.
    friend void PrintTo(const sni_case& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class tls_sni : public tls_certificates, public ::testing::WithParamInterface<sni_case> {};

constexpr const char* ecdsa_only = "ECDSA+SHA256";
// Two entries because the protocol versions differ: TLS 1.3 takes only the PSS form for the
// handshake signature, while RSA+SHA256 is the older PKCS #1 form that TLS 1.2 can use.
constexpr const char* rsa_only = "rsa_pss_rsae_sha256:RSA+SHA256";

TEST_P(tls_sni, picks_the_chain_by_the_clients_server_name) {
    const sni_case& t = GetParam();
    openssl_dir dir;
    ASSERT_TRUE(dir.ca("ca"));
    // Passed first to the server below, which makes it the chain for clients whose name matches
    // nothing or who send none.
    ASSERT_TRUE(dir.leaf("default", "ca", "/CN=default.test", "DNS:default.test"));
    // Two DNS names on one leaf. a.test is shared with the RSA leaf below, so there the client's
    // signature algorithms decide; other.test exists only here.
    ASSERT_TRUE(dir.leaf("a_ec", "ca", "/CN=a.test/O=ec", "DNS:a.test,DNS:other.test"));
    ASSERT_TRUE(dir.leaf("a_rsa", "ca", "/CN=a.test/O=rsa", "DNS:a.test", "rsa"));
    // Its common name is "wild" while its DNS name is a wildcard. A client asking for "wild" must
    // get the default chain, which shows that the common name does not count beside DNS names.
    ASSERT_TRUE(dir.leaf("wild", "ca", "/CN=wild", "DNS:*.wild.test"));
    // The alternative name is an IP address, so the common name cn.test is the only host name this
    // leaf offers and is the one matched.
    ASSERT_TRUE(dir.leaf("cn_only", "ca", "/CN=cn.test", "IP:192.0.2.1"));  // no DNS name
    std::string error;
    const tls_context tls = tls_context::server({dir.files("default"), dir.files("a_ec"), dir.files("a_rsa"),
                                                 dir.files("wild"), dir.files("cn_only")},
                                                {}, error);
    ASSERT_TRUE(tls) << error;
    const int port = serve_echo(tls, at_server);
    const served s = ask(port, t.server_name, t.sigalgs);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.subject, t.subject);
    EXPECT_EQ(s.key_type, t.key_type);
}

// The star stands for exactly one label: x.wild.test gets the wildcard leaf, while y.x.wild.test,
// with two labels in its place, and wild.test, with none, fall back to /CN=default.test.
INSTANTIATE_TEST_SUITE_P(
    tls, tls_sni,
    ::testing::Values(sni_case{"exact_ecdsa", "a.test", ecdsa_only, "/CN=a.test/O=ec", "ec"},
                      sni_case{"exact_rsa", "a.test", rsa_only, "/CN=a.test/O=rsa", "rsa"},
                      sni_case{"second_name_of_a_chain", "other.test", nullptr, "/CN=a.test/O=ec", "ec"},
                      sni_case{"name_in_capitals", "A.TEST", ecdsa_only, "/CN=a.test/O=ec", "ec"},
                      sni_case{"wildcard_one_label", "x.wild.test", nullptr, "/CN=wild", "ec"},
                      sni_case{"wildcard_not_two_labels", "y.x.wild.test", nullptr, "/CN=default.test", "ec"},
                      sni_case{"wildcard_not_its_base", "wild.test", nullptr, "/CN=default.test", "ec"},
                      sni_case{"common_name_without_dns_names", "cn.test", nullptr, "/CN=cn.test", "ec"},
                      sni_case{"common_name_beside_dns_names", "wild", nullptr, "/CN=default.test", "ec"},
                      sni_case{"unknown_name", "unknown.test", nullptr, "/CN=default.test", "ec"},
                      sni_case{"no_name", "", nullptr, "/CN=default.test", "ec"}),
    [](const auto& info) { return std::string(info.param.name); });

// The default chain's other key types come with it: an RSA-only client
// sending no name gets the default name's RSA chain.
TEST_F(tls_certificates, default_offers_every_key_type_of_its_name) {
    openssl_dir dir;
    ASSERT_TRUE(dir.ca("ca"));
    ASSERT_TRUE(dir.leaf("d_ec", "ca", "/CN=d.test/O=ec", "DNS:d.test"));
    // An RSA chain of another name, listed before d_rsa on purpose. A server that took the first
    // RSA chain it found would answer the RSA-only client with /CN=b.test and fail the test.
    ASSERT_TRUE(dir.leaf("b", "ca", "/CN=b.test", "DNS:b.test", "rsa"));
    ASSERT_TRUE(dir.leaf("d_rsa", "ca", "/CN=d.test/O=rsa", "DNS:d.test", "rsa"));
    std::string error;
    const tls_context tls =
        tls_context::server({dir.files("d_ec"), dir.files("b"), dir.files("d_rsa")}, {}, error);
    ASSERT_TRUE(tls) << error;
    const int port = serve_echo(tls, at_server);
    EXPECT_EQ(ask(port, "", rsa_only).subject, "/CN=d.test/O=rsa");
    EXPECT_EQ(ask(port, "", ecdsa_only).subject, "/CN=d.test/O=ec");
}

// ---- the server's cipher order ----

struct order_case {
    const char* name;
    tls_version version;
    const char* offered;  // the client's suites, its preferred first
    // The suite both ends must settle on, spelled as OpenSSL spells it, since it is compared with
    // cipher().
    const char* agreed;
    friend void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }
};

class tls_cipher_order : public tls_loop_test, public ::testing::WithParamInterface<order_case> {};

// The server's order wins, but a client that puts ChaCha20 first gets it.
TEST_P(tls_cipher_order, server_order_with_chacha_for_clients_that_prefer_it) {
    const order_case& t = GetParam();
    tls_client_options options;
    // Pinned to one version, so the suites of the other cannot be negotiated.
    options.min_version = options.max_version = t.version;
    const tls_context client = client_context(options);
    SSL_CTX* ctx = client.native_handle();
    // OpenSSL keeps the TLS 1.3 suites in a list of their own with a separate setter. Both setters
    // return 1 on success. The order has to be set before the connection is made, because an SSL
    // object takes its settings from the context when it is created.
    ASSERT_EQ(t.version == tls_version::tls1_3 ? SSL_CTX_set_ciphersuites(ctx, t.offered)
                                               : SSL_CTX_set_cipher_list(ctx, t.offered),
              1);
    seen at_server;
    seen at_client;
    const int port = serve_echo(server_context(), at_server);
    sender& c = connect<sender>(client, "localhost", port, at_client, "hello", ending::graceful);
    std::string agreed;
    ASSERT_TRUE(run_until([&] {
        // The suite is read once, while the connection is open: the sender closes after its
        // exchange, and the wait ends only when both ends are closed, too late to ask the
        // transport.
        if (agreed.empty() && at_client.opened) {
            if (tls_transport* tt = tls_of(c)) agreed = std::string(tt->cipher());
        }
        return at_client.closed && at_server.closed;
    }));
    EXPECT_EQ(agreed, t.agreed);
}

// For each version, a client that prefers AES-128 still gets AES-256, the server's choice, while
// one that puts ChaCha20 first keeps it although AES-256 is also on offer. The TLS 1.2 names are
// ECDSA suites, so they need an EC key in the server's certificate.
INSTANTIATE_TEST_SUITE_P(
    tls, tls_cipher_order,
    ::testing::Values(order_case{"tls13_aes128_first", tls_version::tls1_3,
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
                      order_case{"tls13_chacha_first", tls_version::tls1_3,
                                 "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
                                 "TLS_CHACHA20_POLY1305_SHA256"},
                      order_case{"tls12_aes128_first", tls_version::tls1_2,
                                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
                                 "ECDHE-ECDSA-AES256-GCM-SHA384"},
                      order_case{"tls12_chacha_first", tls_version::tls1_2,
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
                                 "ECDHE-ECDSA-CHACHA20-POLY1305"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reload ----

// Echoes, and tells the test when an echo came back.
class talker : public connection {
public:
    // Sends nothing by itself: the test writes through the reference that connect returns, and
    // whatever the echo server sends back is gathered in heard.
    talker(event_loop& loop, served& s, std::string& heard) : connection(loop), s_(s), heard_(heard) {}
    void on_connected() override {
        s_.connected = true;
        if (tls_transport* t = tls_of(*this))
            s_.subject = subject_of(SSL_get0_peer_certificate(t->native_handle()));
    }
    void on_data() override {
        // Appended, since an echo may arrive in several pieces, and copied before consume() gives
        // the bytes up.
        heard_ += input();
        consume(input().size());
    }
    void on_closed(close_reason, int) override { s_.closed = true; }

private:
    served& s_;
    std::string& heard_;
};

TEST_F(tls_certificates, reload_serves_new_handshakes_and_keeps_open_connections) {
    openssl_dir dir;
    ASSERT_TRUE(dir.ca("ca"));
    ASSERT_TRUE(dir.leaf("one", "ca", "/CN=r.test/O=one", "DNS:r.test"));
    ASSERT_TRUE(dir.leaf("two", "ca", "/CN=r.test/O=two", "DNS:r.test"));
    ASSERT_TRUE(dir.leaf("stranger", "ca", "/CN=r.test/O=stranger", "DNS:r.test"));
    // The server is given the "live" files, and the test swaps their contents later. "one", "two"
    // and "stranger" stay as they are, to copy from.
    ASSERT_TRUE(dir.copy("one", "live"));
    std::string error;
    tls_context tls = tls_context::server({dir.files("live")}, {}, error);
    ASSERT_TRUE(tls) << error;
    const int port = serve_echo(tls, at_server);

    tls_client_options options;
    // Unlike the clients of ask(), this one verifies the chain, so it also shows that the served
    // leaf is signed by the CA for r.test.
    options.trusted_ca_file = dir.file("ca.pem");
    const tls_context client = client_context(options);
    talker& open = connect<talker>(client, "r.test", port, first, heard);
    ASSERT_TRUE(run_until([&] { return first.connected; }));
    EXPECT_EQ(first.subject, "/CN=r.test/O=one");

    ASSERT_TRUE(dir.copy("two", "live"));
    ASSERT_TRUE(tls.reload(error)) << error;
    // ask() makes a new connection and so sees the new leaf, while `open`, which was served
    // /CN=r.test/O=one, must still carry data on the next line.
    EXPECT_EQ(ask(port, "r.test").subject, "/CN=r.test/O=two");
    ASSERT_TRUE(open.write("still here"));
    ASSERT_TRUE(run_until([&] { return heard == "still here"; }));

    // A failed reload says why and keeps serving the chain it had.
    struct bad_case {
        const char* name;
        std::string command;
        // A part of the message the reload must give: the file at fault, or the mismatch of key
        // and chain.
        const char* error;
    };
    // Each command damages the live pair in one way: no key at all, a valid key that belongs to
    // another leaf, and a chain file with no certificate in it.
    const bad_case bad[] = {
        {"key_missing", "rm " + dir.file("live.key"), "live.key"},
        {"foreign_key", "cp " + dir.file("stranger.key") + " " + dir.file("live.key"), "does not match"},
        {"chain_not_pem", "echo garbage > " + dir.file("live.pem"), "live.pem"},
    };
    for (const bad_case& b : bad) {
        SCOPED_TRACE(b.name);
        // Undoes the damage of the case before, so each failure has a single cause.
        ASSERT_TRUE(dir.copy("two", "live"));
        ASSERT_EQ(std::system(b.command.c_str()), 0);
        std::string why;
        EXPECT_FALSE(tls.reload(why));
        EXPECT_NE(why.find(b.error), std::string::npos) << why;
        EXPECT_EQ(ask(port, "r.test").subject, "/CN=r.test/O=two");
    }
    // Still holds "still here"; without clearing it the next echo would make "still hereand on"
    // and the comparison would not hold.
    heard.clear();
    ASSERT_TRUE(open.write("and on"));
    ASSERT_TRUE(run_until([&] { return heard == "and on"; }));
    // The same connection has now lived through one reload that worked and three that were
    // refused.
    EXPECT_FALSE(first.closed);
}

TEST(tls_reload, refused_for_a_context_not_made_from_files) {
    std::string error;
    tls_context tls = server_context();
    EXPECT_FALSE(tls.reload(error));
    EXPECT_NE(error.find("from files"), std::string::npos) << error;
    // A default-constructed context has nothing to read again and must refuse as well; its message
    // is not checked.
    EXPECT_FALSE(tls_context().reload(error));
}

// ---- stapling ----

// What a client that asks for the certificate's status was stapled; "none"
// without a response.
int note_staple(SSL* ssl, void* arg) {
    // OpenSSL calls this on the client during the handshake. The response belongs to the SSL
    // object, so its bytes are copied into the string passed as arg.
    const unsigned char* response = nullptr;
    const long length = SSL_get_tlsext_status_ocsp_resp(ssl, &response);
    *static_cast<std::string*>(arg) =
        response != nullptr && length > 0
            ? std::string(reinterpret_cast<const char*>(response), static_cast<std::size_t>(length))
            : "none";
    // 1 accepts the answer and lets the handshake go on, also when nothing was stapled; 0 would
    // end it.
    return 1;
}

// The response read from a chain's file goes to a client that asks, for
// that chain's leaf only; a reload reads the file again.
TEST_F(tls_certificates, the_leafs_ocsp_response_is_stapled_for_clients_that_ask) {
    openssl_dir dir;
    ASSERT_TRUE(dir.ca("ca"));
    ASSERT_TRUE(dir.leaf("a", "ca", "/CN=a.test", "DNS:a.test"));
    ASSERT_TRUE(dir.leaf("b", "ca", "/CN=b.test", "DNS:b.test"));
    const auto write_response = [&](const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server is made or reloaded from it.
        std::ofstream(dir.file("a.ocsp"), std::ios::binary | std::ios::trunc) << text;
    };
    // The length is given because the last byte is zero: built from the pointer alone, the string
    // would stop after four bytes.
    write_response(std::string("\x30\x03\x0a\x01\x00", 5));  // any bytes: the server only staples them
    tls_certificate_files a = dir.files("a");
    a.ocsp_response_file = dir.file("a.ocsp");
    std::string error;
    tls_context tls = tls_context::server({a, dir.files("b")}, {}, error);
    ASSERT_TRUE(tls) << error;
    const int port = serve_echo(tls, at_server);

    const auto stapled = [&](const std::string& name, bool asks) {
        tls_client_options options;
        options.insecure_skip_verification = true;
        options.trust_system_store = false;
        tls_context client = tls_context::client(options, error);
        EXPECT_TRUE(client) << error;
        // Stays so if the callback does not run, which keeps "did not ask" apart from "asked and
        // got nothing", the callback's "none".
        std::string got = "not asked";
        if (asks) {
            SSL_CTX_set_tlsext_status_type(client.native_handle(), TLSEXT_STATUSTYPE_ocsp);
            SSL_CTX_set_tlsext_status_cb(client.native_handle(), &note_staple);
            // The callback writes into this local, which is fine because the lambda waits for the
            // connection to close before it returns.
            SSL_CTX_set_tlsext_status_arg(client.native_handle(), &got);
        }
        served s;
        look& c = loop().make<look>(loop(), s);
        EXPECT_TRUE(use_tls(c, client, name));
        EXPECT_TRUE(c.connect_to("127.0.0.1", port));
        EXPECT_TRUE(run_until([&] { return s.closed; }));
        EXPECT_TRUE(s.connected) << name;
        return got;
    };
    EXPECT_EQ(stapled("a.test", true), std::string("\x30\x03\x0a\x01\x00", 5));
    EXPECT_EQ(stapled("b.test", true), "none") << "b's leaf has no response";
    EXPECT_EQ(stapled("a.test", false), "not asked");

    // Differs from the first response in its last byte only, enough to tell a file read again from
    // one kept in memory.
    write_response(std::string("\x30\x03\x0a\x01\x01", 5));
    ASSERT_TRUE(tls.reload(error)) << error;
    EXPECT_EQ(stapled("a.test", true), std::string("\x30\x03\x0a\x01\x01", 5)) << "the fresh one";
}

// ---- client certificates ----

// An echo server's connection that notes the client's verified identity.
struct identity {
    // As peer_subject() gives it; empty when the client showed no certificate.
    std::string subject;
    std::vector<std::string> alt_names;
};

// Takes the identity when the connection opens and leaves the echoing to its base, whose on_open
// still has to be called. A refused handshake does not get this far, so the identity then stays
// empty.
class noting_echo : public echo {
public:
    noting_echo(event_loop& loop, seen& s, identity& id) : echo(loop, s), id_(id) {}
    void on_open() override {
        if (tls_transport* t = tls_of(*this)) {
            id_.subject = t->peer_subject();
            id_.alt_names = t->peer_alt_names();
        }
        echo::on_open();
    }

private:
    identity& id_;
};

// The server's leaf and alice's, signed by "ca"; mallory's, in alice's
// name, by "other", a CA the server does not trust for clients.
void make_client_certificates(openssl_dir& dir) {
    // A failed ASSERT returns from this function only, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(dir.ca("ca"));
    ASSERT_TRUE(dir.ca("other"));
    ASSERT_TRUE(dir.leaf("server", "ca", "/CN=localhost", "DNS:localhost"));
    ASSERT_TRUE(dir.leaf("alice", "ca", "/CN=alice/O=Example", "DNS:alice.test,email:alice@example.test"));
    // The same subject and DNS name as alice's, so only the signature can tell the two apart.
    ASSERT_TRUE(dir.leaf("mallory", "other", "/CN=alice/O=Example", "DNS:alice.test"));
}

enum class presented { none, signed_by_ca, other_ca };

struct client_cert_case {
    const char* name;
    tls_server_options::client_certificates wanted;
    presented cert;
    bool served;
    // Empty when the server sees no certificate, which includes a client that has one but was not
    // asked for it.
    const char* subject;  // seen by the server's protocol
    const char* reason;   // in the server's transport_error when refused
    friend void PrintTo(const client_cert_case& c, std::ostream* os) { *os << c.name; }
};

class tls_client_certificates : public tls_certificates,
                                public ::testing::WithParamInterface<client_cert_case> {};

TEST_P(tls_client_certificates, verified_against_the_ca_and_seen_by_the_protocol) {
    const client_cert_case& t = GetParam();
    openssl_dir dir;
    ASSERT_NO_FATAL_FAILURE(make_client_certificates(dir));
    tls_server_options server_options;
    server_options.client_certificate = t.wanted;
    // Set in every case, also where no certificate is asked for. In that case alice is served but
    // her identity stays unseen.
    server_options.client_ca_file = dir.file("ca.pem");
    std::string error;
    const tls_context tls = tls_context::server({dir.files("server")}, server_options, error);
    ASSERT_TRUE(tls) << error;
    identity id;
    const int port = serve(tls, [&] { return std::make_unique<noting_echo>(loop(), at_server, id); });

    tls_client_options options;
    // This is the client's trust in the server's leaf, separate from client_ca_file, the server's
    // trust in clients. Both name the same CA here, so a refusal comes from the client's
    // certificate alone.
    options.trusted_ca_file = dir.file("ca.pem");
    if (t.cert != presented::none) {
        const std::string who = t.cert == presented::signed_by_ca ? "alice" : "mallory";
        options.certificate_file = dir.file(who + ".pem");
        options.private_key_file = dir.file(who + ".key");
    }
    seen at_client;
    connect<sender>(client_context(options), "localhost", port, at_client, "hello", ending::graceful);
    ASSERT_TRUE(run_until([&] { return at_client.closed && at_server.closed; }));
    if (t.served) {
        // The five bytes of "hello", echoed back.
        EXPECT_EQ(at_client.received, 5u);
        EXPECT_EQ(at_server.reason, close_reason::end_of_stream) << at_server.transport_error;
        EXPECT_EQ(id.subject, t.subject);
        if (*t.subject != '\0') {
            // DNS and e-mail names come in one list, without the "DNS:" and "email:" prefixes used
            // to make the leaf.
            EXPECT_EQ(id.alt_names, (std::vector<std::string>{"alice.test", "alice@example.test"}));
        } else {
            EXPECT_TRUE(id.alt_names.empty());
        }
    } else {
        EXPECT_FALSE(at_server.opened);
        EXPECT_EQ(at_server.reason, close_reason::tls_failed) << to_string(at_server.reason);
        EXPECT_NE(at_server.transport_error.find(t.reason), std::string::npos) << at_server.transport_error;
        EXPECT_EQ(at_client.received, 0u);
        // Whether the client had opened is not checked: in TLS 1.3 a client can finish its side of
        // the handshake before the server has judged its certificate. What must hold is that it
        // got no data and ended with a TLS failure.
        EXPECT_EQ(at_client.reason, close_reason::tls_failed) << to_string(at_client.reason);
    }
}

using wanted = tls_server_options::client_certificates;

// The leaf was made as /CN=alice/O=Example; peer_subject() lists the parts in reverse with commas,
// hence "O=Example,CN=alice". A certificate from the other CA is refused even where one is only
// requested: request lets a client come without one, not with a bad one.
INSTANTIATE_TEST_SUITE_P(
    tls, tls_client_certificates,
    ::testing::Values(client_cert_case{"required_and_none", wanted::require, presented::none, false, "",
                                       "did not return a certificate"},
                      client_cert_case{"required_and_signed", wanted::require, presented::signed_by_ca, true,
                                       "O=Example,CN=alice", ""},
                      client_cert_case{"required_and_other_ca", wanted::require, presented::other_ca, false,
                                       "", "certificate verify failed"},
                      client_cert_case{"requested_and_none", wanted::request, presented::none, true, "", ""},
                      client_cert_case{"requested_and_signed", wanted::request, presented::signed_by_ca, true,
                                       "O=Example,CN=alice", ""},
                      client_cert_case{"requested_and_other_ca", wanted::request, presented::other_ca, false,
                                       "", "certificate verify failed"},
                      client_cert_case{"not_asked_and_signed", wanted::none, presented::signed_by_ca, true,
                                       "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The client CAs are read once, when the context is made: a reload reads the
// server's own chains again and leaves the clients' trust as it was, even
// with the CA file changed under it.
TEST_F(tls_certificates, a_reload_keeps_the_client_cas_read_at_the_start) {
    openssl_dir dir;
    ASSERT_NO_FATAL_FAILURE(make_client_certificates(dir));
    // A copy of its own, so that it can be replaced below while ca.pem stays valid for the
    // clients' check of the server.
    ASSERT_EQ(std::system(("cp " + dir.file("ca.pem") + " " + dir.file("clients.pem")).c_str()), 0);
    tls_server_options server_options;
    server_options.client_certificate = wanted::require;
    server_options.client_ca_file = dir.file("clients.pem");
    std::string error;
    tls_context tls = tls_context::server({dir.files("server")}, server_options, error);
    ASSERT_TRUE(tls) << error;
    seen at_server_now;
    const int port = serve(tls, [&] { return std::make_unique<echo>(loop(), at_server_now); });

    // From here the file names the other CA. Had the reload read it, the results below would be
    // swapped: alice refused and mallory served.
    ASSERT_EQ(std::system(("cp " + dir.file("other.pem") + " " + dir.file("clients.pem")).c_str()), 0);
    ASSERT_TRUE(tls.reload(error)) << error;
    const struct {
        const char* who;
        bool served;
    } clients[] = {{"alice", true}, {"mallory", false}};
    for (const auto& k : clients) {
        SCOPED_TRACE(k.who);
        // Every connection of this server reports to the one object, so it is reset for each
        // client. The wait below for both ends to close keeps an earlier connection from writing
        // into it later.
        at_server_now = seen{};
        tls_client_options options;
        options.trusted_ca_file = dir.file("ca.pem");
        options.certificate_file = dir.file(std::string(k.who) + ".pem");
        options.private_key_file = dir.file(std::string(k.who) + ".key");
        seen at_client;
        connect<sender>(client_context(options), "localhost", port, at_client, "hello", ending::graceful);
        ASSERT_TRUE(run_until([&] { return at_client.closed && at_server_now.closed; }));
        EXPECT_EQ(at_server_now.opened, k.served) << at_server_now.transport_error;
        EXPECT_EQ(at_client.received, k.served ? 5u : 0u);
    }
}

TEST(tls_client_certificate_options, need_a_ca_file_and_a_matching_key) {
    std::string error;
    tls_server_options server_options;
    server_options.client_certificate = wanted::require;
    // Requiring certificates without naming a CA to check them against must fail when the context
    // is made, not at the first handshake.
    EXPECT_FALSE(tls_context::server_from_pem(certificate().certificate, certificate().private_key,
                                              server_options, error));
    EXPECT_NE(error.find("CA file"), std::string::npos) << error;
    // Now a file is named but cannot be read, and the message has to say which one.
    server_options.client_ca_file = "no-such-ca.pem";
    EXPECT_FALSE(tls_context::server_from_pem(certificate().certificate, certificate().private_key,
                                              server_options, error));
    EXPECT_NE(error.find("no-such-ca.pem"), std::string::npos) << error;
    tls_client_options options;
    options.insecure_skip_verification = true;
    options.certificate_file = "no-such-cert.pem";
    EXPECT_FALSE(tls_context::client(options, error));
    EXPECT_NE(error.find("no-such-cert.pem"), std::string::npos) << error;
}

// Valid from an hour ago for exactly the days asked: not a day and an hour.
TEST(tls_self_signed, valid_from_an_hour_ago_for_the_days_asked) {
    for (const int days : {1, 30}) {
        SCOPED_TRACE(days);
        pem_certificate pem;
        std::string error;
        ASSERT_TRUE(make_self_signed_certificate({"localhost"}, pem, error, days)) << error;
        // The BIO reads straight from the string without copying it, so pem has to stay alive and
        // unchanged until the certificate is parsed.
        BIO* in = BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size()));
        ASSERT_NE(in, nullptr);
        X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        // The parsed certificate does not depend on the BIO, which is freed before the check so
        // that a failed parse does not leak it.
        BIO_free(in);
        ASSERT_NE(x, nullptr);
        int day_span = 0;
        int second_span = 0;
        // The difference comes as whole days plus the seconds left over: 30 days asked must give
        // 30 and 0. An end counted from now instead of from the start would leave 3600 seconds
        // over.
        ASSERT_EQ(ASN1_TIME_diff(&day_span, &second_span, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        int since_start_days = 0;
        int since_start_seconds = 0;
        // A null end time means the current time, so this measures how long ago the validity
        // began.
        ASSERT_EQ(ASN1_TIME_diff(&since_start_days, &since_start_seconds, X509_get0_notBefore(x), nullptr),
                  1);
        X509_free(x);
        EXPECT_EQ(day_span, days);
        EXPECT_EQ(second_span, 0);
        EXPECT_EQ(since_start_days, 0);
        // The 60 seconds allow for the time between making the certificate and this check.
        EXPECT_NEAR(since_start_seconds, 3600, 60) << "not from an hour ago";
    }
}

}  // namespace
}  // namespace tls_test
