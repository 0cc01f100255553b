// The handshake: what a server does with clients that stall or do not speak
// TLS, what a client accepts as the server's certificate, ALPN, session
// resumption, and the errors of making a context.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tls_support.h"

namespace tls_test {
namespace {

using namespace std::chrono_literals;

// A blocking TCP client of our own, for bytes no TLS client would send.
int raw_client(int port) {
    // The connect may block on the thread that also runs the loop: the kernel completes it from
    // the listening socket's backlog, before the server has accepted anything.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Bounds each recv on this blocking socket. If a server neither sends nor closes, recv fails
    // after 5 s and peer_state() returns -1 instead of hanging the test.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// What the server's side did to the raw client: 0 once it closed (end of
// stream or reset), 1 while it is still open with nothing to read.
int peer_state(int fd) {
    // A zero timeout makes this a glance. Data, end of stream and a reset all make poll return
    // nonzero, so only a quiet, open connection gives 1.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return 1;
    char sink[4096];
    // The server may have written something before it closed, so bytes are thrown away until the
    // end shows. At most 64 reads of 4096 bytes, 256 KiB, are tried.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
        if (n < 0) return -1;
    }
    // Neither 0 nor 1, so a peer that keeps sending fails whichever state the caller expected.
    return -1;
}

// ---- a client that never finishes its handshake ----

struct stall_case {
    const char* name;
    std::string sent;        // what the client sends before it stalls
    nanoseconds configured;  // negative: left at the default
    nanoseconds expected;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in messages,
    // instead of dumping the bytes of the struct.
    friend void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }
};

class tls_stalled_handshake : public tls_loop_test, public ::testing::WithParamInterface<stall_case> {
protected:
    // The timeouts are reached by advancing this clock, so a 10 s limit costs the test no such
    // wait. The sockets stay real, which is why the test still has to run passes of the loop
    // between steps.
    clock_source& clock() override { return clock_; }
    manual_clock clock_;
};

TEST_P(tls_stalled_handshake, is_closed_when_the_handshake_timeout_passes) {
    const stall_case& t = GetParam();
    seen at_server;
    connection_options options;
    // Only a negative value leaves the option untouched. 0 is written into it, so that the last
    // case tests what the connection makes of an explicit zero.
    if (t.configured.count() >= 0) options.handshake_timeout = t.configured;
    const int port =
        serve(server_context(), [&] { return std::make_unique<echo>(loop(), at_server, options); });
    const int fd = own(raw_client(port));
    // For the silent cases this sends zero bytes, which puts nothing on a TCP stream and returns
    // 0, equal to the empty string's size.
    ASSERT_EQ(::send(fd, t.sent.data(), t.sent.size(), 0), static_cast<ssize_t>(t.sent.size()));
    // The connection has to be accepted before the clock moves, or the advance below would be over
    // before there was anything to time. Accepting depends on the kernel, so it gets up to 2000
    // passes rather than a fixed few.
    for (int i = 0; i < 2000 && server().stats().accepted == 0; ++i) passes(1);
    ASSERT_EQ(server().stats().accepted, 1u);
    passes(20);  // it reads what came

    // The two advances bracket the limit. With 10 s expected, the clock stands at 9.999 s here,
    // where the connection must still be open, and at 10.001 s after the next advance, where it
    // must be gone.
    clock_.advance(t.expected - 1ms);
    passes(5);
    EXPECT_FALSE(at_server.closed);
    // A result of 1 also shows that the server has sent nothing so far, since waiting bytes would
    // have made poll return at once.
    EXPECT_EQ(peer_state(fd), 1);

    clock_.advance(2ms);
    passes(5);
    EXPECT_TRUE(at_server.closed);
    EXPECT_FALSE(at_server.opened);  // the protocol never saw it open
    EXPECT_EQ(at_server.reason, close_reason::handshake_timeout) << to_string(at_server.reason);
    EXPECT_EQ(peer_state(fd), 0);
    EXPECT_EQ(server().connections(), 0u);
}

// The first bytes of a ClientHello record: a header promising more.
const std::string half_a_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

// The first and last cases both expect 10 s but get there differently: -1s never sets the option,
// 0s sets it to zero. The middle one shows that having sent some bytes does not extend a
// configured limit.
INSTANTIATE_TEST_SUITE_P(tls, tls_stalled_handshake,
                         ::testing::Values(stall_case{"silent_default_timeout", "", -1s, 10s},
                                           stall_case{"half_a_hello_configured_timeout", half_a_hello, 3s,
                                                      3s},
                                           // Always bounded: 0 keeps the default, it does not end at once.
                                           stall_case{"silent_zero_keeps_the_default_bound", "", 0s, 10s}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bytes that are not TLS ----

struct garbage_case {
    const char* name;
    std::string bytes;
    friend void PrintTo(const garbage_case& c, std::ostream* os) { *os << c.name; }
};

class tls_not_tls : public tls_loop_test, public ::testing::WithParamInterface<garbage_case> {};

// Closed as a TLS failure, with a reason, before the protocol sees anything;
// and the server goes on serving TLS clients.
TEST_P(tls_not_tls, is_refused_and_the_server_serves_on) {
    seen refused;
    seen served;
    // The factory runs once for each accepted connection. The first echo reports into `refused`,
    // and the pointer then moves on, so later ones report into `served` and the two outcomes
    // cannot mix.
    seen* next = &refused;
    const int port = serve(server_context(), [&] {
        auto e = std::make_unique<echo>(loop(), *next);
        next = &served;
        return e;
    });
    const int fd = own(raw_client(port));
    ASSERT_EQ(::send(fd, GetParam().bytes.data(), GetParam().bytes.size(), 0),
              static_cast<ssize_t>(GetParam().bytes.size()));
    ASSERT_TRUE(run_until([&] { return refused.closed; }));
    EXPECT_EQ(refused.reason, close_reason::tls_failed) << to_string(refused.reason);
    EXPECT_FALSE(refused.opened);
    EXPECT_NE(refused.transport_error, "");
    // The server's record can say closed before the client's socket shows it, so the loop keeps
    // running until the raw client reads end of stream or a reset.
    ASSERT_TRUE(run_until([&] { return peer_state(fd) == 0; }, 1000, 10s));

    seen at_client;
    // A proper TLS client on the same port, after the refusal, shows that the bad connection
    // harmed neither the listener nor the shared context. The text is 10 bytes long, which is the
    // count expected back.
    connect<sender>(client_context(), "localhost", port, at_client, "still here", ending::graceful);
    ASSERT_TRUE(run_until([&] { return at_client.closed && served.closed; }));
    EXPECT_EQ(at_client.received, 10u);
    EXPECT_EQ(served.reason, close_reason::end_of_stream);
}

// Byte strings with a zero inside are built with an explicit length; from a bare literal,
// std::string would stop at the first zero and the case would send less than it means to.
INSTANTIATE_TEST_SUITE_P(
    tls, tls_not_tls,
    ::testing::Values(
        garbage_case{"http_request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        garbage_case{"zeros", std::string(64, '\0')},
        garbage_case{"sslv2_hello",
                     std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11) + std::string(37, 'x')},
        garbage_case{"record_of_noise", std::string("\x16\x03\x01\x00\x20", 5) + std::string(32, '\xff')},
        garbage_case{"record_too_long", std::string("\x16\x03\x03\xff\xff", 5) + std::string(64, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the client accepts ----

enum class trust { test_certificate, another_certificate };

struct verify_case {
    const char* name;
    std::string server_name;  // empty: the address connected to
    trust trusted;
    bool skip;  // insecure_skip_verification
    bool accepted;
    const char* sni;     // what the server was told: names only, never an address
    const char* reason;  // in the client's transport_error when refused
    friend void PrintTo(const verify_case& c, std::ostream* os) { *os << c.name; }
};

class tls_verification : public tls_loop_test, public ::testing::WithParamInterface<verify_case> {};

TEST_P(tls_verification, accepts_only_a_trusted_certificate_for_the_name) {
    const verify_case& t = GetParam();
    tls_client_options options;
    options.insecure_skip_verification = t.skip;
    // The other certificate is made for the same name, localhost, so the name still fits and only
    // the missing trust can cause the refusal. In the remaining cases trusted_ca_pem is left as it
    // was and client_context() settles what is trusted.
    if (t.trusted == trust::another_certificate) {
        pem_certificate other;
        std::string error;
        ASSERT_TRUE(make_self_signed_certificate({"localhost"}, other, error)) << error;
        options.trusted_ca_pem = other.certificate;
    }
    seen at_server;
    seen at_client;
    const int port = serve_echo(server_context(), at_server);
    connect<sender>(client_context(options), t.server_name, port, at_client, "hello", ending::graceful);
    // Both ends are awaited because the checks below read both records, and a refusal by the
    // client reaches the server only later, over the socket.
    ASSERT_TRUE(run_until([&] { return at_client.closed && at_server.closed; }));
    if (t.accepted) {
        EXPECT_TRUE(at_client.opened);
        EXPECT_EQ(at_client.received, 5u);
        EXPECT_EQ(at_client.reason, close_reason::local) << at_client.transport_error;
        // Compared only for accepted connections; the sni column of a refused case is not read.
        EXPECT_EQ(at_server.server_name, t.sni);
    } else {
        EXPECT_FALSE(at_client.opened);
        EXPECT_EQ(at_client.reason, close_reason::tls_failed) << to_string(at_client.reason);
        // A substring is enough, so the error may carry more text around the reason.
        EXPECT_NE(at_client.transport_error.find(t.reason), std::string::npos) << at_client.transport_error;
        // It is the client that refuses, yet the server must not open either: its handshake
        // completes only with the client's Finished message, which a refusing client does not
        // send.
        EXPECT_FALSE(at_server.opened);
    }
}

// The two refusals each break one condition: wrong_name has the right trust with the wrong name,
// untrusted has the right name with the wrong trust. The skipped case breaks both and is still
// accepted, and its name still reaches the server. Both address cases expect an empty name there.
INSTANTIATE_TEST_SUITE_P(
    tls, tls_verification,
    ::testing::Values(
        verify_case{"by_name", "localhost", trust::test_certificate, false, true, "localhost", ""},
        verify_case{"by_address", "", trust::test_certificate, false, true, "", ""},
        verify_case{"by_address_given", "127.0.0.1", trust::test_certificate, false, true, "", ""},
        verify_case{"wrong_name", "wrong.example", trust::test_certificate, false, false, "",
                    "hostname mismatch"},
        verify_case{"untrusted", "localhost", trust::another_certificate, false, false, "",
                    "self-signed certificate"},
        verify_case{"skipped", "wrong.example", trust::another_certificate, true, true, "wrong.example", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ALPN ----

struct alpn_case {
    const char* name;
    std::vector<std::string> offered;
    bool accepted;
    const char* agreed;
    friend void PrintTo(const alpn_case& c, std::ostream* os) { *os << c.name; }
};

class tls_alpn : public tls_loop_test, public ::testing::WithParamInterface<alpn_case> {};

// The server speaks http/1.1 only: a client that offers nothing gets
// nothing, one that offers only other protocols is refused.
TEST_P(tls_alpn, agrees_on_http_1_1_or_refuses) {
    const alpn_case& t = GetParam();
    tls_server_options server_options;
    server_options.alpn = {"http/1.1"};
    tls_client_options client_options;
    client_options.alpn = t.offered;
    seen at_server;
    seen at_client;
    const int port = serve_echo(server_context(server_options), at_server);
    connect<sender>(client_context(client_options), "localhost", port, at_client, "hello", ending::graceful);
    ASSERT_TRUE(run_until([&] { return at_client.closed && at_server.closed; }));
    // Both ends must agree on the outcome: a refused client may not leave the server believing
    // that a connection opened.
    EXPECT_EQ(at_client.opened, t.accepted);
    EXPECT_EQ(at_server.opened, t.accepted);
    if (t.accepted) {
        EXPECT_EQ(at_client.alpn, t.agreed);
        EXPECT_EQ(at_server.alpn, t.agreed);
    } else {
        EXPECT_EQ(at_client.reason, close_reason::tls_failed);
        EXPECT_NE(at_client.transport_error.find("no application protocol"), std::string::npos)
            << at_client.transport_error;
    }
}

// In ours_among_others the client lists h2 first, but http/1.1 is the only entry on the server's
// list, so the client's order does not matter. An empty offer is accepted with an empty result,
// unlike an offer with nothing in common.
INSTANTIATE_TEST_SUITE_P(tls, tls_alpn,
                         ::testing::Values(alpn_case{"none_offered", {}, true, ""},
                                           alpn_case{"ours_offered", {"http/1.1"}, true, "http/1.1"},
                                           alpn_case{
                                               "ours_among_others", {"h2", "http/1.1"}, true, "http/1.1"},
                                           alpn_case{"only_others", {"h2", "spdy/3"}, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- resumption ----

struct resume_case {
    const char* name;
    tls_version version;
    bool tickets;         // the server's session tickets; else its cache
    bool client_resumes;  // tls_client_options::resume_sessions
    friend void PrintTo(const resume_case& c, std::ostream* os) { *os << c.name; }
};

class tls_resumption : public tls_loop_test, public ::testing::WithParamInterface<resume_case> {};

TEST_P(tls_resumption, second_connection_resumes_the_first_ones_session) {
    const resume_case& t = GetParam();
    tls_server_options server_options;
    server_options.session_tickets = t.tickets;
    tls_client_options client_options;
    // Only the client is capped. The server's options say nothing of versions, so the TLS 1.2
    // cases come about through the client's limit.
    client_options.max_version = t.version;
    client_options.resume_sessions = t.client_resumes;
    // Both connections share this one context. Making a new one inside the loop would leave the
    // second connection without the session that the first one obtained.
    const tls_context client = client_context(client_options);
    // One record for each connection, picked by order of acceptance: the first accept gives index
    // 0, the second 1. The modulo keeps the index inside the array should another connection
    // arrive.
    seen at_server[2];
    int accepted = 0;
    const int port = serve(server_context(server_options),
                           [&] { return std::make_unique<echo>(loop(), at_server[accepted++ % 2]); });
    seen at_client[2];
    for (int i = 0; i < 2; ++i) {
        // The echo comes after TLS 1.3's tickets, so the client has them.
        connect<sender>(client, "localhost", port, at_client[i], "ping", ending::graceful);
        // The first connection must be over at both ends before the second starts; this keeps the
        // accept order in step with i and leaves a finished session to resume.
        ASSERT_TRUE(run_until([&] { return at_client[i].closed && at_server[i].closed; }));
        ASSERT_EQ(at_client[i].received, 4u) << at_client[i].transport_error;
    }
    // The first connection is the control: nothing came before it, so a resumption here would mean
    // that the flag or the contexts carry state they should not.
    EXPECT_FALSE(at_client[0].resumed);
    EXPECT_EQ(at_client[1].resumed, t.client_resumes);
    EXPECT_EQ(at_server[1].resumed, t.client_resumes);
}

// The first four cases cross both protocol versions with both places for the session state: in the
// ticket the client holds, or in the server's cache. In the last one the server does issue
// tickets, so only the client's own setting can explain a full second handshake.
INSTANTIATE_TEST_SUITE_P(tls, tls_resumption,
                         ::testing::Values(resume_case{"tls13_tickets", tls_version::tls1_3, true, true},
                                           resume_case{"tls13_cache", tls_version::tls1_3, false, true},
                                           resume_case{"tls12_tickets", tls_version::tls1_2, true, true},
                                           resume_case{"tls12_cache", tls_version::tls1_2, false, true},
                                           resume_case{"client_does_not_resume", tls_version::tls1_3, true,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that queues its last words and closes while its handshake is
// still under way: the words go out once it is open, then it closes.
class last_words : public connection {
public:
    last_words(event_loop& loop, seen& s) : connection(loop), s_(s) {}

protected:
    void on_connected() override { note_tls(*this, s_); }
    void on_closed(close_reason reason, int error) override { note_close(*this, s_, reason, error); }

private:
    // A reference that on_closed still writes through, so the test's record has to outlive the
    // connection.
    seen& s_;
};

TEST_F(tls_loop_test, a_client_closing_after_send_during_its_handshake_sends_what_it_queued) {
    seen at_server;
    const int port = serve_echo(server_context(), at_server);
    seen at_client;
    last_words& c = connect<last_words>(client_context(), "localhost", port, at_client);
    // The loop has not been run since connect(), so the handshake cannot be finished yet. Were it
    // finished, the write below would be an ordinary one and the test would prove nothing about
    // queueing.
    ASSERT_TRUE(c.is_connecting() || c.is_handshaking());
    ASSERT_TRUE(c.write("last words"));
    // Called with the text still queued: the close must wait for the handshake and then for the
    // queue. The server counting all 10 bytes of "last words" shows that neither was cut short.
    c.close_after_send();
    ASSERT_TRUE(run_until([&] { return at_client.closed && at_server.closed; }));
    EXPECT_TRUE(at_client.opened) << "closed before the handshake completed";
    EXPECT_EQ(at_server.received, 10u);
    EXPECT_EQ(at_client.reason, close_reason::local) << at_client.transport_error;
}

// Resumption from the server's cache alone (TLS 1.2, no tickets): a session
// whose connection the server ended without its goodbye leaves the cache,
// and a cache of size 0 keeps none.
TEST_F(tls_loop_test, the_servers_cache_keeps_only_sessions_that_ended_with_a_goodbye) {
    // OpenSSL's own cache size setting takes 0 to mean no limit, so the no_cache row holds
    // session_cache_size to a different meaning: nothing is kept.
    const struct {
        const char* name;
        ending first_ends;  // how the server ends the first connection
        std::size_t cache_size;
        long cached;  // sessions in the server's cache after it
        bool resumed;
    } cases[] = {
        {"goodbye", ending::graceful, 1024, 1, true},
        {"aborted", ending::abrupt, 1024, 0, false},
        {"no_cache", ending::graceful, 0, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        tls_server_options server_options;
        server_options.session_tickets = false;
        server_options.session_cache_size = k.cache_size;
        // Kept in a variable because the number of cached sessions is read from this same context
        // further down.
        const tls_context server = server_context(server_options);
        tls_client_options client_options;
        client_options.max_version = tls_version::tls1_2;
        const tls_context client = client_context(client_options);
        seen at_server[2];
        int accepted = 0;
        const int port = serve(server, [&] {
            // Taken once for each connection, so that the record and the way of ending belong
            // together. Only the first connection ends as the case says; the second ends
            // gracefully in all cases, leaving the first one's ending as the difference between
            // the goodbye and aborted rows.
            const int i = accepted++ % 2;
            auto e = std::make_unique<echo>(loop(), at_server[i]);
            e->close_after = 4;
            e->how = i == 0 ? k.first_ends : ending::graceful;
            return e;
        });
        seen at_client[2];
        for (int i = 0; i < 2; ++i) {
            // The server ends the connection after echoing the 4 bytes of "ping". The client is
            // given 8, more than will ever come, so that it does not finish first; the check for
            // close_reason::local at the server confirms who ended it.
            connect<sender>(client, "localhost", port, at_client[i], "ping", ending::graceful, 8);
            ASSERT_TRUE(run_until([&] { return at_client[i].closed && at_server[i].closed; }));
            ASSERT_TRUE(at_client[i].opened) << at_client[i].transport_error;
            // The loop frees an ended connection, and its session, at the next sweep.
            run_until([] { return false; }, 3);
            if (i == 0) {
                // Counted after the first connection only, before the second can add a session of
                // its own, and after the extra passes, since the count is settled once the ended
                // connection is freed.
                EXPECT_EQ(SSL_CTX_sess_number(server.native_handle()), k.cached);
            }
        }
        EXPECT_EQ(at_server[0].reason, close_reason::local) << to_string(at_server[0].reason);
        EXPECT_FALSE(at_client[0].resumed);
        // Must follow from the count above: with one session cached the second handshake resumes,
        // with none it is a full one. Both ends have to report the same.
        EXPECT_EQ(at_client[1].resumed, k.resumed);
        EXPECT_EQ(at_server[1].resumed, k.resumed);
    }
}

// ---- making contexts ----

class temp_dir {
public:
    temp_dir() {
        std::string pattern = ::testing::TempDir() + "tls-XXXXXX";
        // mkdtemp fills in the X's in place, so it needs the string's own writable buffer, and
        // `pattern` then holds the real name. On failure the path stays empty, which tells the
        // destructor that there is no directory to remove.
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~temp_dir() {
        // The files go first because rmdir removes only an empty directory. A file put there by
        // other means than write() would not be listed here and would keep the directory in place.
        for (const std::string& f : files_) std::remove(f.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string file = path_ + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file, so whoever opens the returned path finds the text already written.
        std::ofstream(file) << text;
        files_.push_back(file);
        return file;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

struct file_case {
    const char* name;
    bool certificate_exists;
    bool key_matches;
    const char* error;  // empty: the context is made
    friend void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }
};

class tls_server_files : public ::testing::TestWithParam<file_case> {};

TEST_P(tls_server_files, load_a_matching_chain_and_key) {
    const file_case& t = GetParam();
    temp_dir dir;
    // The missing file is a bare name that is never created. The case then looks for that name in
    // the error, so the message has to say which file could not be loaded.
    const std::string certificate = t.certificate_exists
                                        ? dir.write("chain.pem", tls_test::certificate().certificate)
                                        : "no-such-chain.pem";
    std::string key_text = tls_test::certificate().private_key;
    // The foreign key is a well-formed one from a freshly made certificate for the same name. It
    // can be read without trouble, so the failure has to come from comparing it with the chain.
    if (!t.key_matches) {
        pem_certificate other;
        std::string error;
        ASSERT_TRUE(make_self_signed_certificate({"localhost"}, other, error)) << error;
        key_text = other.private_key;
    }
    const std::string key = dir.write("key.pem", key_text);
    std::string error;
    const tls_context made = tls_context::server(certificate, key, {}, error);
    // An empty expected error marks the case that must succeed; otherwise the context must be
    // false and the error must contain the given text.
    if (*t.error == '\0') {
        EXPECT_TRUE(made) << error;
        EXPECT_TRUE(made.is_server());
    } else {
        EXPECT_FALSE(made);
        EXPECT_NE(error.find(t.error), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(tls, tls_server_files,
                         ::testing::Values(file_case{"matching", true, true, ""},
                                           file_case{"no_chain_file", false, true, "no-such-chain.pem"},
                                           file_case{"foreign_key", true, false, "key values mismatch"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(tls_client_context, needs_something_to_trust_unless_told_to_skip) {
    std::string error;
    tls_client_options options;
    // With the system store off and no trusted_ca_pem set there is nothing to verify a server
    // against, so making the context fails at once, rather than each later handshake.
    options.trust_system_store = false;
    EXPECT_FALSE(tls_context::client(options, error));
    EXPECT_NE(error.find("no CA"), std::string::npos) << error;
    options.insecure_skip_verification = true;
    EXPECT_TRUE(tls_context::client(options, error)) << error;
    // The options carry over from step to step, so verification is turned back on here. The result
    // then rests on the PEM text alone: text that holds no certificate does not count as something
    // to trust.
    options.insecure_skip_verification = false;
    options.trusted_ca_pem = "not a certificate";
    EXPECT_FALSE(tls_context::client(options, error));
}

}  // namespace
}  // namespace tls_test
