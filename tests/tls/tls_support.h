// What the TLS tests share: one throw-away certificate per process, contexts
// that trust it, an echo protocol and a sending client written on plain
// `connection` (so they run over TLS unchanged), and a fixture owning the
// loop and a listener on 127.0.0.1 with passes bounded in count and time.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fixture.h"
#include "sockdispatch/host.h"
#include "sockdispatch/tls.h"
#include "test_engine.h"

namespace tls_test {

using namespace sockdispatch;

// Key generation is the slow part: one certificate per test process.
inline const pem_certificate& certificate() {
    static const pem_certificate made = [] {
        pem_certificate c;
        std::string error;
        EXPECT_TRUE(make_self_signed_certificate({"localhost", "127.0.0.1", "::1"}, c, error)) << error;
        return c;
    }();
    return made;
}

inline tls_context server_context(const tls_server_options& options = {}) {
    std::string error;
    tls_context c =
        tls_context::server_from_pem(certificate().certificate, certificate().private_key, options, error);
    EXPECT_TRUE(c) << error;
    return c;
}

// Trusts the test certificate alone: the system's store plays no part.
inline tls_context client_context(tls_client_options options = {}) {
    options.trust_system_store = false;
    if (options.trusted_ca_pem.empty()) options.trusted_ca_pem = certificate().certificate;
    std::string error;
    tls_context c = tls_context::client(options, error);
    EXPECT_TRUE(c) << error;
    return c;
}

inline std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t seed = 7;
    for (auto& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// What one connection saw; it outlives the connection, which the loop frees.
struct seen {
    bool opened = false;
    bool closed = false;
    close_reason reason = close_reason::local;
    int error = 0;
    std::string transport_error;
    std::string version;
    std::string alpn;
    std::string server_name;
    bool resumed = false;
    std::size_t received = 0;
    bool intact = true;           // what came matched what was expected so far
    std::size_t most_queued = 0;  // the largest output backlog
};

inline void note_tls(connection& c, seen& s) {
    s.opened = true;
    if (tls_transport* t = tls_of(c)) {
        s.version = std::string(t->version());
        s.alpn = std::string(t->alpn());
        s.server_name = std::string(t->server_name());
        s.resumed = t->session_reused();
    }
}

inline void note_close(connection& c, seen& s, close_reason reason, int error) {
    s.closed = true;
    s.reason = reason;
    s.error = error;
    s.transport_error = std::string(c.transport_error());
}

enum class ending { graceful, abrupt };

inline void finish(connection& c, ending how) {
    if (how == ending::graceful) {
        c.close_after_send();
    } else {
        c.close_now();
    }
}

// Sends back what it reads, as far as its output queue takes it; what waits
// stays in the input queue until the output drains. With `close_after` it
// ends itself once it has echoed that much.
class echo : public connection {
public:
    echo(event_loop& loop, seen& s, const connection_options& options = {})
        : connection(loop, options), s_(s) {}

    std::size_t close_after = 0;
    ending how = ending::graceful;

    void on_open() override { note_tls(*this, s_); }
    void on_data() override { pump(); }
    void on_drained() override { pump(); }
    void on_closed(close_reason reason, int error) override { note_close(*this, s_, reason, error); }

private:
    void pump() {
        const std::size_t n = std::min(input().size(), output_room());
        if (n == 0 || !write(input().data(), n)) return;
        consume(n);
        s_.received += n;
        s_.most_queued = std::max(s_.most_queued, output_size());
        if (close_after != 0 && s_.received >= close_after) finish(*this, how);
    }
    seen& s_;
};

// Sends `payload`, checks that it comes back whole, and ends as told once
// `expect` bytes came back (by default all of them).
class sender : public connection {
public:
    sender(event_loop& loop, seen& s, std::string payload, ending how, std::size_t expect = 0,
           const connection_options& options = {})
        : connection(loop, options),
          s_(s),
          payload_(std::move(payload)),
          how_(how),
          expect_(expect != 0 ? expect : payload_.size()) {}

    void on_connected() override {
        note_tls(*this, s_);
        pump();
    }
    void on_drained() override { pump(); }
    // Asks for new keys now and then, and once more just before the end
    // (TLS 1.3): the server's read must answer with its own, and the
    // client's goodbye waits behind its own update.
    int key_update_every = 0;

    void on_data() override {
        const std::string_view in = input();
        if (s_.received > payload_.size() || in != std::string_view(payload_).substr(s_.received, in.size()))
            s_.intact = false;
        s_.received += in.size();
        consume(in.size());
        if (key_update_every != 0 && (++reads_ % key_update_every == 0 || s_.received >= expect_)) {
            if (tls_transport* t = tls_of(*this))
                SSL_key_update(t->native_handle(), SSL_KEY_UPDATE_REQUESTED);
        }
        pump();
        if (s_.received >= expect_) finish(*this, how_);
    }
    void on_closed(close_reason reason, int error) override { note_close(*this, s_, reason, error); }

private:
    // Below the high watermark, or the client would stop reading the echo
    // that the server is blocked on.
    void pump() {
        constexpr std::size_t most = 16 * 1024;
        while (sent_ < payload_.size() && output_size() < most) {
            const std::size_t n = std::min(payload_.size() - sent_, most - output_size());
            if (!write(payload_.data() + sent_, n)) return;
            sent_ += n;
            s_.most_queued = std::max(s_.most_queued, output_size());
        }
    }
    seen& s_;
    std::string payload_;
    ending how_;
    std::size_t expect_;
    std::size_t sent_ = 0;
    int reads_ = 0;
};

class tls_loop_test : public channel_test {
protected:
    void SetUp() override {
        channel_test::SetUp();
        loop_.emplace(clock(), test_support::test_engine());
    }
    void TearDown() override {
        watchdog_.reset();
        server_.reset();
        loop_.reset();  // closes and frees what it owns
        channel_test::TearDown();
    }

    // The clock the loop reads.
    virtual clock_source& clock() { return monotonic_clock(); }

    event_loop& loop() { return *loop_; }

    // A listener on 127.0.0.1 whose connections `make` makes, over `tls`.
    int serve(const tls_context& tls, listener::factory make) {
        server_ = std::make_unique<listener>(loop(), tls ? over_tls(tls, std::move(make)) : std::move(make));
        std::string error;
        EXPECT_TRUE(server_->open("127.0.0.1", 0, error)) << error;
        return server_->port();
    }

    // An echo server; each connection's record goes to `s`.
    int serve_echo(const tls_context& tls, seen& s, const connection_options& options = {}) {
        return serve(tls, [this, &s, options] { return std::make_unique<echo>(loop(), s, options); });
    }

    // A client over TLS to 127.0.0.1:port.
    template <class T, class... Args>
    T& connect(const tls_context& tls, std::string_view server_name, int port, Args&&... args) {
        T& c = loop().make<T>(loop(), std::forward<Args>(args)...);
        if (tls) {
            EXPECT_TRUE(use_tls(c, tls, server_name));
        }
        EXPECT_TRUE(c.connect_to("127.0.0.1", port));
        return c;
    }

    // Passes until `done`, at most `passes` of them and `limit` of real
    // time; a timer keeps any one pass from waiting longer than 100 ms.
    bool run_until(const std::function<bool()>& done, int passes = 200000,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (watchdog_ == nullptr) watchdog_ = std::make_unique<timer>(loop().timers(), [] {});
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < passes && !done(); ++i) {
            if (std::chrono::steady_clock::now() > deadline) break;
            watchdog_->start(std::chrono::milliseconds(100));
            if (!loop().run_once()) break;
        }
        watchdog_->cancel();
        return done();
    }

    // Passes that wait 1 ms at most, whatever a manual clock says.
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            timeval wait{0, 1000};
            dispatcher::loop1(&wait);
            loop().run_timers();
            loop().free_swept();
        }
    }

    listener& server() { return *server_; }

private:
    std::optional<event_loop> loop_;
    std::unique_ptr<listener> server_;
    std::unique_ptr<timer> watchdog_;
};

}  // namespace tls_test
