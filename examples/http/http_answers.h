// What the server answers to a parsed request head, written out once: the
// page, its headers alone for HEAD, and the refusals. Nothing is formatted
// per request; a connection copies the text it is handed.
#ifndef SOCKDISPATCH_EXAMPLES_HTTP_ANSWERS_H
#define SOCKDISPATCH_EXAMPLES_HTTP_ANSWERS_H

#include <cstddef>
#include <cstring>
#include <string_view>

#include "http/http_parser.h"

namespace examples::http {

// Every answer is kept in a block of this size and copied as a whole
// block, a copy of fixed size that needs no call; only `size` bytes of it
// count. So a buffer must have this much room to take any answer.
inline constexpr std::size_t answer_room = 128;
// Over TLS each answer also carries Strict-Transport-Security, in blocks of
// their own: the plain answers' copy stays as small as it was.
inline constexpr std::size_t secure_answer_room = 192;

template <std::size_t Room>
struct answer_block {
    char text[Room];
    std::size_t size;

    constexpr std::string_view view() const { return {text, size}; }
};
using answer = answer_block<answer_room>;
using secure_answer = answer_block<secure_answer_room>;

template <std::size_t Room, std::size_t N>
constexpr answer_block<Room> make_block(const char (&text)[N]) {
    static_assert(N - 1 <= Room, "an answer longer than its block");
    answer_block<Room> a{};
    for (std::size_t i = 0; i + 1 < N; ++i) a.text[i] = text[i];
    a.size = N - 1;
    return a;
}

template <std::size_t N>
constexpr answer make_answer(const char (&text)[N]) {
    return make_block<answer_room>(text);
}

#define SOCKDISPATCH_HTTP_OK_HEADERS \
    "HTTP/1.1 200 OK\r\nServer: sockdispatch\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
#define SOCKDISPATCH_HTTP_HSTS "Strict-Transport-Security: max-age=31536000\r\n"
#define SOCKDISPATCH_HTTP_BODY "Hello, World!"
#define SOCKDISPATCH_HTTP_REFUSAL(status) \
    "HTTP/1.1 " status "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

inline constexpr std::string_view body = SOCKDISPATCH_HTTP_BODY;
static_assert(body.size() == 13, "the Content-Length of the answers");

// The page, then its headers alone for HEAD, each three ways: kept alive
// (HTTP/1.1), closing, and kept alive on HTTP/1.0, which must be told so.
#define SOCKDISPATCH_HTTP_SERVED(make, headers)                                                          \
    {                                                                                                    \
        make(headers "\r\n" SOCKDISPATCH_HTTP_BODY),                                                     \
            make(headers "Connection: close\r\n\r\n" SOCKDISPATCH_HTTP_BODY),                            \
            make(headers "Connection: keep-alive\r\n\r\n" SOCKDISPATCH_HTTP_BODY), make(headers "\r\n"), \
            make(headers "Connection: close\r\n\r\n"), make(headers "Connection: keep-alive\r\n\r\n"),   \
    }
#define SOCKDISPATCH_HTTP_SECURE(text) make_block<secure_answer_room>(text)

inline constexpr answer served_answers[] =
    SOCKDISPATCH_HTTP_SERVED(make_answer, SOCKDISPATCH_HTTP_OK_HEADERS);
inline constexpr answer bad_request = make_answer(SOCKDISPATCH_HTTP_REFUSAL("400 Bad Request"));
inline constexpr answer head_too_large =
    make_answer(SOCKDISPATCH_HTTP_REFUSAL("431 Request Header Fields Too Large"));
inline constexpr answer not_implemented = make_answer(SOCKDISPATCH_HTTP_REFUSAL("501 Not Implemented"));
inline constexpr answer no_answer{};

inline constexpr secure_answer secure_served_answers[] =
    SOCKDISPATCH_HTTP_SERVED(SOCKDISPATCH_HTTP_SECURE, SOCKDISPATCH_HTTP_OK_HEADERS SOCKDISPATCH_HTTP_HSTS);
inline constexpr secure_answer secure_bad_request =
    SOCKDISPATCH_HTTP_SECURE(SOCKDISPATCH_HTTP_REFUSAL("400 Bad Request"));
inline constexpr secure_answer secure_head_too_large =
    SOCKDISPATCH_HTTP_SECURE(SOCKDISPATCH_HTTP_REFUSAL("431 Request Header Fields Too Large"));
inline constexpr secure_answer secure_not_implemented =
    SOCKDISPATCH_HTTP_SECURE(SOCKDISPATCH_HTTP_REFUSAL("501 Not Implemented"));
inline constexpr secure_answer secure_no_answer{};

#undef SOCKDISPATCH_HTTP_SECURE
#undef SOCKDISPATCH_HTTP_SERVED
#undef SOCKDISPATCH_HTTP_OK_HEADERS
#undef SOCKDISPATCH_HTTP_HSTS
#undef SOCKDISPATCH_HTTP_BODY
#undef SOCKDISPATCH_HTTP_REFUSAL

// The plain answers, or with `secure` those over TLS.
template <bool secure>
struct answer_set {
    static constexpr std::size_t room = answer_room;
    static constexpr const answer* served = served_answers;
    static constexpr const answer& bad = bad_request;
    static constexpr const answer& too_large = head_too_large;
    static constexpr const answer& chunked = not_implemented;
    static constexpr const answer& none = no_answer;
};
template <>
struct answer_set<true> {
    static constexpr std::size_t room = secure_answer_room;
    static constexpr const secure_answer* served = secure_served_answers;
    static constexpr const secure_answer& bad = secure_bad_request;
    static constexpr const secure_answer& too_large = secure_head_too_large;
    static constexpr const secure_answer& chunked = secure_not_implemented;
    static constexpr const secure_answer& none = secure_no_answer;
};

// True when the request gets the page (or its headers), false when refused.
inline bool served(const request_head& r) { return r.status == head_status::complete && !r.chunked; }

// The connection closes once this answer is out.
inline bool closes_after(const request_head& r) { return !served(r) || !r.keep_alive; }

// The answer to the head; empty while it is incomplete.
template <bool secure = false>
inline const auto& answer_for(const request_head& r) {
    using set = answer_set<secure>;
    switch (r.status) {
        case head_status::incomplete:
            return set::none;
        case head_status::invalid:
            return set::bad;
        case head_status::too_large:
            return set::too_large;
        case head_status::complete:
            break;
    }
    if (r.chunked) return set::chunked;
    const std::size_t connection = !r.keep_alive ? 1 : r.http10 ? 2 : 0;
    return set::served[(r.head ? 3 : 0) + connection];
}

// Writes the answer to the head at `out`, which has answer_set<secure>::room
// bytes of room, and returns its size.
template <bool secure = false>
inline std::size_t write_answer(const request_head& r, char* out) {
    const auto& a = answer_for<secure>(r);
    std::memcpy(out, a.text, sizeof a.text);
    return a.size;
}

}  // namespace examples::http

#endif
