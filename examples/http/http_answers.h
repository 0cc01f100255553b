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

struct answer {
    char text[answer_room];
    std::size_t size;

    constexpr std::string_view view() const { return {text, size}; }
};

template <std::size_t N>
constexpr answer make_answer(const char (&text)[N]) {
    static_assert(N - 1 <= answer_room, "an answer longer than answer_room");
    answer a{};
    for (std::size_t i = 0; i + 1 < N; ++i) a.text[i] = text[i];
    a.size = N - 1;
    return a;
}

#define SOCKDISPATCH_HTTP_OK_HEADERS \
    "HTTP/1.1 200 OK\r\nServer: sockdispatch\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
#define SOCKDISPATCH_HTTP_BODY "Hello, World!"
#define SOCKDISPATCH_HTTP_REFUSAL(status) \
    "HTTP/1.1 " status "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

inline constexpr std::string_view body = SOCKDISPATCH_HTTP_BODY;
static_assert(body.size() == 13, "the Content-Length of the answers");

// The page, then its headers alone for HEAD, each three ways: kept alive
// (HTTP/1.1), closing, and kept alive on HTTP/1.0, which must be told so.
inline constexpr answer served_answers[] = {
    make_answer(SOCKDISPATCH_HTTP_OK_HEADERS "\r\n" SOCKDISPATCH_HTTP_BODY),
    make_answer(SOCKDISPATCH_HTTP_OK_HEADERS "Connection: close\r\n\r\n" SOCKDISPATCH_HTTP_BODY),
    make_answer(SOCKDISPATCH_HTTP_OK_HEADERS "Connection: keep-alive\r\n\r\n" SOCKDISPATCH_HTTP_BODY),
    make_answer(SOCKDISPATCH_HTTP_OK_HEADERS "\r\n"),
    make_answer(SOCKDISPATCH_HTTP_OK_HEADERS "Connection: close\r\n\r\n"),
    make_answer(SOCKDISPATCH_HTTP_OK_HEADERS "Connection: keep-alive\r\n\r\n"),
};
inline constexpr answer bad_request = make_answer(SOCKDISPATCH_HTTP_REFUSAL("400 Bad Request"));
inline constexpr answer head_too_large =
    make_answer(SOCKDISPATCH_HTTP_REFUSAL("431 Request Header Fields Too Large"));
inline constexpr answer not_implemented = make_answer(SOCKDISPATCH_HTTP_REFUSAL("501 Not Implemented"));
inline constexpr answer no_answer{};

#undef SOCKDISPATCH_HTTP_OK_HEADERS
#undef SOCKDISPATCH_HTTP_BODY
#undef SOCKDISPATCH_HTTP_REFUSAL

// True when the request gets the page (or its headers), false when refused.
inline bool served(const request_head& r) { return r.status == head_status::complete && !r.chunked; }

// The connection closes once this answer is out.
inline bool closes_after(const request_head& r) { return !served(r) || !r.keep_alive; }

// The answer to the head; empty while it is incomplete.
inline const answer& answer_for(const request_head& r) {
    switch (r.status) {
        case head_status::incomplete:
            return no_answer;
        case head_status::invalid:
            return bad_request;
        case head_status::too_large:
            return head_too_large;
        case head_status::complete:
            break;
    }
    if (r.chunked) return not_implemented;
    const std::size_t connection = !r.keep_alive ? 1 : r.http10 ? 2 : 0;
    return served_answers[(r.head ? 3 : 0) + connection];
}

// Writes the answer to the head at `out`, which has answer_room bytes of
// room, and returns its size.
inline std::size_t write_answer(const request_head& r, char* out) {
    const answer& a = answer_for(r);
    std::memcpy(out, a.text, sizeof a.text);
    return a.size;
}

}  // namespace examples::http

#endif
