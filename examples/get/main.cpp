// sockdispatch-get: fetches one URL with a GET and writes the body to stdout.
//
//   sockdispatch-get [--timeout SECONDS] [--cacert FILE] [--cert FILE --key FILE]
//                    [--verbose] URL
//
// http:// and https:// URLs; over TLS the certificate is verified against
// the system's CAs (or those of --cacert) and the URL's host, and --cert
// presents a client certificate to a server that asks for one. One request
// with "Connection: close"; the answer is read by the client's own parser.
// Redirects are not followed: a 3xx is an answer like any other non-2xx.
// The exit codes are listed by --help.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/lifecycle.h"
#include "common/options.h"
#include "get/response_parser.h"
#include "get/url.h"
#include "sockdispatch/host.h"
#if SOCKDISPATCH_EXAMPLES_TLS
#include "sockdispatch/tls.h"
#endif

namespace {

constexpr const char* program = "sockdispatch-get";

enum exit_code : int {
    fetched = 0,
    other_failure = 1,
    usage_error = 2,
    connection_failure = 3,
    tls_failure = 4,
    http_failure = 5,
    timed_out = 6,
    bad_answer = 7,
};

constexpr const char* exit_codes_help =
    "exit status:\n"
    "  0  a 2xx answer; its body is on stdout\n"
    "  1  anything else: interrupted, stdout not writable\n"
    "  2  usage: an unknown option or a URL this client cannot fetch\n"
    "  3  the connection: refused, unreachable, reset, or a host it cannot connect to\n"
    "  4  TLS: the handshake or the certificate's verification failed, or --cacert, --cert or --key\n"
    "     is unusable\n"
    "  5  an answer other than 2xx (redirects are not followed)\n"
    "  6  --timeout passed before the answer was complete\n"
    "  7  a malformed or truncated answer\n";

// What main reads after the loop: the loop owns the connection and frees it
// once it has ended, so nothing is read from it after on_closed.
struct outcome {
    bool closed = false;  // on_closed came
    bool decided = false;
    int code = other_failure;
    std::string message;  // the line for stderr, without the program's name

    void decide(int c, std::string text) {
        if (decided) return;
        decided = true;
        code = c;
        message = std::move(text);
    }
};

// Everything to stdout, or false with errno.
bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What a connection was doing when something went wrong, for the message.
// is_connecting() also covers looking a name up, where the layer does that.
const char* doing(const sockdispatch::connection& c, bool head_complete) {
    if (c.state() == sockdispatch::phase::unstarted || c.is_connecting()) return "while connecting";
    if (c.is_handshaking()) return "during the TLS handshake";
    return head_complete ? "while reading the body" : "waiting for the answer";
}

class fetch final : public sockdispatch::connection {
public:
    fetch(sockdispatch::event_loop& loop, const sockdispatch::connection_options& options,
          std::string request, std::string peer, bool verbose, outcome& result)
        : connection(loop, options),
          request_(std::move(request)),
          peer_(std::move(peer)),
          verbose_(verbose),
          result_(result) {}

    bool head_complete() const { return parser_.head_complete(); }

protected:
    void on_connected() override {
        if (!write(request_)) {
            result_.decide(other_failure, "the request does not fit the connection's output queue");
            close_now();
        }
    }

    void on_data() override {
        received_any_ = true;
        body_.clear();
        const bool had_head = parser_.head_complete();
        consume(parser_.feed(input(), body_));
        if (!had_head && parser_.head_complete() && !head_arrived()) return;
        if (!body_.empty() && !write_all(body_)) {
            const int err = errno;
            result_.decide(other_failure, std::string("cannot write the body: ") + std::strerror(err));
            close_now();
            return;
        }
        check_parser();
    }

    bool on_timeout(sockdispatch::close_reason) override { return false; }

    void on_closed(sockdispatch::close_reason reason, int error) override {
        ended(reason, error);
        result_.closed = true;
        loop().stop();
    }

private:
    // The final head is in: only a 2xx goes on to its body.
    bool head_arrived() {
        if (verbose_) {
            sockdispatch::log_message("%s: HTTP/1.%d %d %s\n", program, parser_.minor_version(),
                                      parser_.status(), parser_.reason().c_str());
        }
        const int status = parser_.status();
        if (status >= 200 && status < 300) return true;
        std::string text =
            "HTTP " + std::to_string(status) + (parser_.reason().empty() ? "" : " ") + parser_.reason();
        if (status >= 300 && status < 400) {
            const std::string* location = parser_.header("location");
            text += location != nullptr ? " (redirect to " + *location + ", not followed)"
                                        : " (redirects are not followed)";
        }
        result_.decide(http_failure, text);
        close_now();
        return false;
    }

    void check_parser() {
        if (parser_.current() == examples::get::response_parser::state::done) {
            result_.decide(fetched, {});
            close_now();
        } else if (parser_.current() == examples::get::response_parser::state::failed) {
            result_.decide(bad_answer, "a bad answer: " + parser_.error());
            close_now();
        }
    }

    void ended(sockdispatch::close_reason reason, int error) {
        using sockdispatch::close_reason;
        const std::string cause = error != 0 ? std::string(": ") + std::strerror(error) : std::string();
        switch (reason) {
            case close_reason::local:
                // Ours: the outcome was decided first.
                result_.decide(other_failure, "the connection was closed");
                return;
            case close_reason::end_of_stream:
                if (!received_any_) {
                    result_.decide(bad_answer, "the server closed the connection without answering");
                    return;
                }
                parser_.finish();
                check_parser();
                return;
            case close_reason::truncated:
                // Without the peer's close_notify an end of stream may be an
                // attacker's: only an answer framed by its length or chunks
                // (complete by now) can be trusted.
                result_.decide(bad_answer,
                               "the TLS stream ended without close_notify before the answer was complete");
                return;
            case close_reason::refused:
                result_.decide(connection_failure, "cannot connect to " + peer_ + ": connection refused");
                return;
            case close_reason::connect_failed:
                result_.decide(connection_failure, "cannot connect to " + peer_ + cause);
                return;
            case close_reason::reset:
            case close_reason::failed:
                result_.decide(connection_failure,
                               std::string("the connection failed ") + doing(*this, head_complete()) + cause);
                return;
            case close_reason::tls_failed: {
                // The transport's reason names TLS itself, as a rule.
                const std::string why(transport_error());
                result_.decide(tls_failure, why.compare(0, 3, "TLS") == 0 ? why : "TLS: " + why);
            }
                return;
            case close_reason::connect_timeout:
            case close_reason::handshake_timeout:
            case close_reason::deadline:
            case close_reason::idle_timeout:
            case close_reason::read_timeout:
            case close_reason::write_timeout:
                result_.decide(timed_out, std::string("timed out ") +
                                              (reason == close_reason::connect_timeout ? "while connecting"
                                               : reason == close_reason::handshake_timeout
                                                   ? "during the TLS handshake"
                                                   : doing(*this, head_complete())));
                return;
            default:
                break;
        }
        // What this client never meets (eviction is a server's), and the
        // reasons of a layer newer than this code, such as a name's failed
        // lookup: the connection was not made, in time or at all.
        const std::string what = std::string(" (") + sockdispatch::to_string(reason) + ")";
        if (error == ETIMEDOUT) {
            result_.decide(timed_out, "timed out while connecting to " + peer_ + what);
        } else {
            result_.decide(connection_failure, "cannot connect to " + peer_ + what + cause);
        }
    }

    std::string request_;
    std::string peer_;  // "HOST port N", for the messages
    bool verbose_;
    outcome& result_;
    examples::get::response_parser parser_;
    std::string body_;
    bool received_any_ = false;
};

std::string make_request(const examples::get::url& u) {
    return "GET " + u.target + " HTTP/1.1\r\nHost: " + u.authority() +
           "\r\nUser-Agent: sockdispatch-get/" SOCKDISPATCH_GET_VERSION
           "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

void print_help(const std::vector<examples::option>& table) {
    std::printf("usage: %s [options] URL\n", program);
    std::printf(
        "Fetches URL (http:// or https://, an IPv6 address in brackets) with one GET and writes\n"
        "the body of a 2xx answer to stdout. Redirects are not followed.\n");
    for (const examples::option& o : table) std::printf("  --%-18s %s\n", o.name, o.help);
    std::printf("  --%-18s %s\n%s", "help", "this text", exit_codes_help);
}

// The URL is the one argument that is neither an option nor an option's
// value; the rest goes to the shared option parser.
bool split_arguments(int argc, char** argv, const std::vector<examples::option>& table,
                     std::vector<char*>& options, const char*& url) {
    options.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const bool dashed = std::strncmp(argv[i], "--", 2) == 0;
        if (!dashed) {
            if (url != nullptr) return false;
            url = argv[i];
            continue;
        }
        options.push_back(argv[i]);
        for (const examples::option& o : table) {
            if (std::strcmp(argv[i] + 2, o.name) == 0 && o.type != examples::option::flag && i + 1 < argc)
                options.push_back(argv[++i]);
        }
    }
    return url != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    sockdispatch::nanoseconds timeout = std::chrono::seconds(30);
    const char* cacert = nullptr;
    const char* cert = nullptr;
    const char* key = nullptr;
    bool verbose = false;
    bool help = false;
    std::vector<examples::option> table = {
        examples::seconds_option(
            "timeout", timeout, 1e6,
            "the whole fetch, connecting included, within this time (default 30; 0: no limit but "
            "the layer's own 10 s to connect and 10 s for a TLS handshake)"),
        examples::text_option("cacert", cacert,
                              "trust the CA certificates in this PEM file in place of the system's"),
        examples::text_option("cert", cert,
                              "present this PEM certificate chain (leaf first) when the server asks for one"),
        examples::text_option("key", key, "the PEM private key of --cert"),
        examples::flag_option("verbose", verbose,
                              "print the module's lifecycle lines and the answer's status line to stderr"),
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) help = true;
    }
    if (help) {
        print_help(table);
        return fetched;
    }
    std::vector<char*> options;
    const char* url_text = nullptr;
    if (!split_arguments(argc, argv, table, options, url_text)) {
        std::fprintf(stderr,
                     "usage: %s [--timeout SECONDS] [--cacert FILE] [--cert FILE --key FILE] [--verbose] URL "
                     "(--help: more)\n",
                     program);
        return usage_error;
    }
    if (!examples::parse_options(static_cast<int>(options.size()), options.data(), program, table))
        return usage_error;
    if ((cert == nullptr) != (key == nullptr)) {
        std::fprintf(stderr, "%s: --cert and --key go together\n", program);
        return usage_error;
    }
    examples::get::url url;
    std::string error;
    if (!examples::get::parse_url(url_text, url, error)) {
        std::fprintf(stderr, "%s: %s: %s\n", program, url_text, error.c_str());
        return usage_error;
    }
    examples::show_lifecycle_lines(verbose);

    sockdispatch::event_loop loop;
    loop.stop_on_signals();
    sockdispatch::connection_options connection_options;
    // More than the parser's limits on a head or a line: it takes them only whole.
    connection_options.input_capacity = 64 * 1024;
    // Reading makes no output here: never stop it for the output's sake.
    connection_options.high_watermark = connection_options.output_capacity;
    const bool bounded = timeout.count() > 0;
    if (bounded) {
        connection_options.connect_timeout = timeout;
        connection_options.handshake_timeout = timeout;
    }
    outcome result;
    fetch& client = loop.make<fetch>(loop, connection_options, make_request(url),
                                     url.host + " port " + std::to_string(url.port), verbose, result);

    if (url.tls) {
#if SOCKDISPATCH_EXAMPLES_TLS
        sockdispatch::tls_client_options tls_options;
        tls_options.alpn = {"http/1.1"};
        if (cacert != nullptr) {
            tls_options.trust_system_store = false;
            tls_options.trusted_ca_file = cacert;
        }
        if (cert != nullptr) {
            tls_options.certificate_file = cert;
            tls_options.private_key_file = key;
        }
        const sockdispatch::tls_context context = sockdispatch::tls_context::client(tls_options, error);
        if (!context) {
            std::fprintf(stderr, "%s: TLS: %s\n", program, error.c_str());
            client.abandon();
            return tls_failure;
        }
        // The name the certificate must carry (or its address), and the SNI.
        if (!sockdispatch::use_tls(client, context, url.host)) {
            std::fprintf(stderr, "%s: TLS could not be set up\n", program);
            client.abandon();
            return tls_failure;
        }
#else
        std::fprintf(stderr, "%s: this build has no TLS, so no https:// URLs\n", program);
        client.abandon();
        return tls_failure;
#endif
    }

    const auto started = loop.now();
    // The whole fetch: the connection's own deadline once it is connected,
    // and this timer for what comes before (connect and handshake together).
    sockdispatch::timer whole(loop.timers(), [&] {
        if (result.closed) return;
        result.decide(timed_out, std::string("timed out ") + doing(client, client.head_complete()));
        client.close_now();
    });
    if (bounded) whole.start_at(started + timeout);
    if (!client.connect_to(url.host.c_str(), url.port)) {
        const int err = errno;
        std::fprintf(stderr, "%s: cannot connect to %s port %d: %s%s\n", program, url.host.c_str(), url.port,
                     std::strerror(err), err == EINVAL ? " (not an address this build can connect to)" : "");
        client.abandon();  // never started: the loop frees it
        return connection_failure;
    }
    if (bounded && !result.closed) client.set_deadline(started + timeout);
    if (!result.closed) loop.run();
    whole.cancel();
    if (!result.closed) {
        result.decide(other_failure, "interrupted");
        client.close_now();
    }
    if (result.code != fetched) std::fprintf(stderr, "%s: %s\n", program, result.message.c_str());
    return result.code;
}
