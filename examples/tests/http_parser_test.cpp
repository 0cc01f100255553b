// The example HTTP server's request parser and its fixed answers, as plain
// functions over bytes: what a head says, what is refused and how, and
// that a stream gives the same requests however its reads cut it.
#include "http/http_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/http_answers.h"
#include "support/http_stream.h"

namespace {

using examples::http::head_status;
using examples::http::max_head;
using examples::http::parse_request_head;
using examples::http::request_head;

// Passes the size along with the pointer, so a NUL inside a text is judged like any other byte and
// does not end it. The parser keeps no state between calls.
request_head parse(const std::string& s) { return parse_request_head(s.data(), s.size()); }

// ---- heads that are served

struct good_case {
    // One served head and what it must say. Each text ends at its blank line, which the length
    // check and the prefix test below both rely on.
    const char* name;
    std::string text;
    // Expected values of the fields with the same names. `keep_alive` is the outcome of version
    // and Connection header together: true by default for 1.1, false for 1.0.
    bool head, http10, keep_alive, chunked;
    unsigned long content_length;
};

// The method is compared with its case and header names and Connection tokens without it, so
// "head" is not a HEAD request but KEEP-ALIVE counts. Tokens must match whole: "closed" does not
// close. Lengths are compared as numbers, so 5 and 05 agree. A bare LF is accepted before a head,
// though not inside one.
const good_case good_cases[] = {
    {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, true, false, 0},
    {"no headers", "GET /x?y=z HTTP/1.1\r\n\r\n", false, false, true, false, 0},
    {"head", "HEAD / HTTP/1.1\r\n\r\n", true, false, true, false, 0},
    {"head is case-sensitive", "head / HTTP/1.1\r\n\r\n", false, false, true, false, 0},
    {"spaces inside the target", "GET /a b HTTP/1.1\r\n\r\n", false, false, true, false, 0},
    {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", false, true, false, false, 0},
    {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, true, false, 0},
    {"1.0 token in a list", "GET / HTTP/1.0\r\nconnection: Upgrade ,\tKEEP-ALIVE \r\n\r\n", false, true, true,
     false, 0},
    {"1.1 close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, false, false, 0},
    {"close wins over keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nCONNECTION: Close\r\n\r\n",
     false, true, false, false, 0},
    {"not the close token", "GET / HTTP/1.1\r\nConnection: closed, x-close\r\n\r\n", false, false, true,
     false, 0},
    {"not a Connection header", "GET / HTTP/1.1\r\nConnections: close\r\n\r\n", false, false, true, false, 0},
    {"content length", "POST / HTTP/1.1\r\nContent-Length: 19\r\n\r\n", false, false, true, false, 19},
    {"length name in any case, value trimmed", "POST / HTTP/1.1\r\ncOnTeNt-LeNgTh:\t 007 \t\r\n\r\n", false,
     false, true, false, 7},
    {"length repeated with the same value",
     "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n", false, false, true, false, 5},
    {"largest length", "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(~0UL) + "\r\n\r\n", false,
     false, true, false, ~0UL},
    {"transfer encoding", "POST / HTTP/1.1\r\nTRANSFER-encoding: chunked\r\n\r\n", false, false, true, true,
     0},
    {"blank lines before", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, false, true, false, 0},
    {"bare LF before, as after a body a byte short", "\n\r\n\nGET / HTTP/1.1\r\n\r\n", false, false, true,
     false, 0},
    {"names and values across blocks of the scan",
     "GET /a/target/of/some/length HTTP/1.1\r\nX-A-Rather-Long-Header-Name: a value running over a block\r\n"
     "Content-Length:0\r\n\r\n",
     false, false, true, false, 0},
    {"empty value, odd bytes in values", "GET / HTTP/1.1\r\nX-Empty:\r\nX-Bytes: \x01\x7f\xff\t:\r\n\r\n",
     false, false, true, false, 0},
};

TEST(HttpParser, GoodHeadsSayWhatTheyAsk) {
    for (const good_case& c : good_cases) {
        SCOPED_TRACE(c.name);
        const request_head r = parse(c.text);
        // The other fields are worth checking just for a complete head, so a wrong status ends the
        // test here.
        ASSERT_EQ(r.status, head_status::complete);
        // Blank lines skipped before the request line are part of the length: with two of them,
        // "GET / HTTP/1.1" and its ending give 4 + 18 = 22. A length without them would leave the
        // reader short of the next request.
        EXPECT_EQ(r.length, c.text.size());
        EXPECT_EQ(r.head, c.head);
        EXPECT_EQ(r.http10, c.http10);
        EXPECT_EQ(r.keep_alive, c.keep_alive);
        EXPECT_EQ(r.chunked, c.chunked);
        EXPECT_EQ(r.content_length, c.content_length);
    }
}

TEST(HttpParser, LengthEndsAtTheFirstBlankLine) {
    const std::string first = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
    // The body "abc" and a second request follow in the same buffer, and neither may change what
    // is said of the first head.
    const request_head r = parse(first + "abcGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, head_status::complete);
    // The head is 38 bytes and the length stops there, without the three of the body. Stepping
    // over the body is left to the caller, who has content_length for it.
    EXPECT_EQ(r.length, first.size());
}

// ---- heads that are refused with 400

struct bad_case {
    const char* name;
    std::string text;  // ends at the head's blank line
};

// A text with bytes after its blank line would break the prefix test, where the head would be
// judged too early. The rows with a NUL give their sizes, 19 and 26, as a plain literal would end
// at that byte. A bad length followed by chunked is invalid, so it gets 400 and not 501.
const bad_case bad_cases[] = {
    {"not a request line", "NONSENSE\r\n\r\n"},
    {"no version", "GET /\r\n\r\n"},
    {"one space", "GET HTTP/1.1\r\n\r\n"},
    {"empty method", " / HTTP/1.1\r\n\r\n"},
    {"empty target", "GET  HTTP/1.1\r\n\r\n"},
    {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n"},
    {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n"},
    {"version in lower case", "GET / http/1.1\r\n\r\n"},
    {"space after the version", "GET / HTTP/1.1 \r\n\r\n"},
    {"missing colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n"},
    {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n"},
    {"space before the colon", "GET / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n"},
    {"tab in a name", "GET / HTTP/1.1\r\nX\tY: a\r\n\r\n"},
    {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b: c\r\n\r\n"},
    {"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n"},
    {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n"},
    {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
    {"length with a suffix", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
    {"two numbers", "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n"},
    {"length list", "POST / HTTP/1.1\r\nContent-Length: 5,5\r\n\r\n"},
    {"hexadecimal length", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n"},
    {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
    {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
    {"bad header before transfer encoding",
     "POST / HTTP/1.1\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
    {"bare LF in the request line", "GET /\n HTTP/1.1\r\n\r\n"},
    {"bare LF ending a line", "GET / HTTP/1.1\nTransfer-Encoding: chunked\r\n\r\n"},
    {"bare LF in a value", "GET / HTTP/1.1\r\nX: a\nTransfer-Encoding: chunked\r\n\r\n"},
    {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n"},
    {"bare CR starting a line", "GET / HTTP/1.1\r\n\rX: a\r\n\r\n"},
    {"bare CR starting the head", "\r\r\n\r\n"},
    {"NUL in the target", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19)},
    {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26)},
};

TEST(HttpParser, RefusedHeadsAreInvalidOnceWhole) {
    for (const bad_case& c : bad_cases) {
        SCOPED_TRACE(c.name);
        const request_head r = parse(c.text);
        EXPECT_EQ(r.status, head_status::invalid) << http_stream::describe(r);
        // A refused head still reports where it ends, unlike one that is too large, whose length
        // is 0.
        EXPECT_EQ(r.length, c.text.size());
    }
}

// Until its blank line is in, no head is judged: a refusal waits like any
// other head, and nothing is claimed.
TEST(HttpParser, EveryProperPrefixIsIncomplete) {
    std::vector<std::string> texts;
    // Served and refused heads go through the same loop, since a prefix must not show which of the
    // two it will become.
    for (const good_case& c : good_cases) texts.push_back(c.text);
    for (const bad_case& c : bad_cases) texts.push_back(c.text);
    for (const std::string& text : texts) {
        // Starts at 0, so empty input is covered too, and stops one byte short of the whole text.
        // The blank lines that come before some heads must not pass for the end of one.
        for (std::size_t n = 0; n < text.size(); ++n) {
            // The buffer really goes on past `n`, so a scan that read beyond the size it was given
            // could find the blank line and report a head that has not arrived.
            const request_head r = parse_request_head(text.data(), n);
            ASSERT_EQ(r.status, head_status::incomplete) << n << " bytes of " << testing::PrintToString(text);
            ASSERT_EQ(r.length, 0u);
        }
    }
}

// ---- the size limit (431)

// A head of exactly `size` bytes, or a start of one that never ends.
std::string head_of_size(std::size_t size, bool ends = true) {
    // Nineteen bytes before the padding. With the four of the ending, a size of 30 gets 7 letters.
    // Sizes below 23, or 19 without an ending, would wrap the unsigned subtraction.
    std::string s = "GET / HTTP/1.1\r\nX: ";
    const std::string tail = ends ? "\r\n\r\n" : "";
    s.append(size - s.size() - tail.size(), 'a');
    return s + tail;
}

TEST(HttpParser, HeadsLongerThanTheLimitAreTooLarge) {
    // The limit is inclusive for a head that ends exactly there.
    EXPECT_EQ(parse(head_of_size(max_head)).status, head_status::complete);
    EXPECT_EQ(parse(head_of_size(max_head + 1)).status, head_status::too_large);
    EXPECT_EQ(parse(head_of_size(max_head - 1, false)).status, head_status::incomplete);
    // With max_head bytes in and no blank line, any head that still ends must be longer than the
    // limit, so it is refused now and not one byte later. One byte less, as above, may still wait.
    EXPECT_EQ(parse(head_of_size(max_head, false)).status, head_status::too_large);
    EXPECT_EQ(parse(head_of_size(9000, false)).status, head_status::too_large);
    // The limit comes first, as a refusal is only judged on a whole head.
    std::string unframed = head_of_size(max_head + 1);
    // Offset 16 is just after the first line and its CRLF, where "X: " stands. The size stays the
    // same, so the limit and the syntax are both broken and the test shows which is reported.
    unframed.replace(16, 3, "Xaa");  // the header line loses its colon
    EXPECT_EQ(parse(unframed).status, head_status::too_large);
    // Blank lines before a head count towards its limit, so that a peer
    // cannot keep a connection busy with them for ever.
    std::string blanks;
    while (blanks.size() < max_head) blanks += "\r\n";
    EXPECT_EQ(parse(blanks).status, head_status::too_large);
    const request_head r = parse(head_of_size(max_head + 1));
    // Nothing is claimed even though this head does have its blank line, one byte too late.
    EXPECT_EQ(r.length, 0u);
}

// ---- a stream cut into reads

// Pieces of streams: heads served and refused, bodies, blank lines, and
// bytes that are none of these.
const std::vector<std::string> fragments = {
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "HEAD /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "POST /f HTTP/1.1\r\nContent-Length: 4\r\n\r\n\r\n\r\n",
    "GET / HTTP/1.1\r\nconnection: close\r\n\r\n",
    "GET / HTTP/1.0\r\n\r\n",
    "\r\n",
    "\r",
    "\n",
    "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
    "NONSENSE\r\n\r\n",
    "GET / HTTP/1.1\r\nA\nB: c\r\n\r\n",
    "Content-Length: 3\r\n",
    "GET / HTTP/1.1\r\n",
    std::string(3000, 'a'),
    std::string("\0:", 2),
};

std::string random_stream(std::mt19937& rng) {
    std::string s;
    const int count = std::uniform_int_distribution<int>(1, 10)(rng);
    // Pieces can join into something new: "GET / HTTP/1.1" with its CRLF, then "Content-Length: 3"
    // and an empty line make a head whose body is the next three bytes, whatever piece they come
    // from.
    for (int i = 0; i < count; ++i) s += fragments[rng() % fragments.size()];
    return s;
}

// Feeds one reader the stream in reads of random size from 1 to `largest` and returns the heads it
// found, for comparison with those of an uncut read.
std::vector<request_head> read_in_pieces(const std::string& stream, std::mt19937& rng, std::size_t largest) {
    http_stream::reader reader;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, largest)(rng);
        // substr() shortens the last piece to what is left, so `n` may be larger than the rest.
        // This is EXPECT because gtest's ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(reader.feed(std::string_view(stream).substr(at, n)));
        at += n;
    }
    return reader.heads();
}

TEST(HttpParser, AStreamGivesTheSameRequestsHoweverItIsCut) {
    // A fixed seed makes a failure repeat on the same standard library. The distributions may draw
    // other values on another one, so the streams can differ there.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 300; ++i) {
        const std::string stream = random_stream(rng);
        // The reference: the same reader class given the stream in one piece, so the test compares
        // cuts with each other and not with a written list.
        http_stream::reader whole;
        ASSERT_TRUE(whole.feed(stream));
        for (const std::size_t largest : {1, 7, 64, 4096}) {
            // The pieces other than the run of 3000 letters are short, and ten of them stay far
            // below 2000 bytes, so this skips just the streams with that run.
            if (largest == 1 && stream.size() > 2000) continue;  // a parse per byte: quadratic
            // The cuts draw from the same generator as the streams, so adding a size or skipping
            // one changes the streams that follow.
            const std::vector<request_head> cut = read_in_pieces(stream, rng, largest);
            // Has to stop the test on a mismatch, as the loop below indexes both lists with the
            // same `k`.
            ASSERT_EQ(cut.size(), whole.heads().size()) << testing::PrintToString(stream);
            for (std::size_t k = 0; k < cut.size(); ++k) {
                ASSERT_TRUE(http_stream::same(cut[k], whole.heads()[k]))
                    << "request " << k << ": " << http_stream::describe(cut[k]) << " instead of "
                    << http_stream::describe(whole.heads()[k]) << " in " << testing::PrintToString(stream);
            }
        }
    }
}

// ---- the answers

TEST(HttpAnswers, EachAnswerSaysWhatTheConnectionDoes) {
    using namespace examples::http;
    for (const head_status status : {head_status::complete, head_status::invalid, head_status::too_large}) {
        // Sixteen values give each combination of the four flags once: 5, for example, is a HEAD
        // request that keeps the connection. Combinations no real head would give are included, so
        // the answers must not rely on the parser for consistency.
        for (int bits = 0; bits < 16; ++bits) {
            request_head r;
            r.status = status;
            r.head = bits & 1;
            r.http10 = bits & 2;
            r.keep_alive = bits & 4;
            r.chunked = bits & 8;
            // The string copies the bytes while the temporary answer still exists; a view kept
            // past this line could not count on that.
            const std::string answer(answer_for(r).view());
            SCOPED_TRACE(answer);
            ASSERT_LE(answer.size(), answer_room);
            const std::size_t end = answer.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos);
            // Keeps the CRLF of the last header, so the searches below, which include the line
            // ending, also find a header that comes last.
            const std::string headers = answer.substr(0, end + 2);
            const std::string rest = answer.substr(end + 4);
            // The header and closes_after() have to agree in both directions, or the peer would be
            // told one thing while the connection does another.
            EXPECT_EQ(headers.find("Connection: close\r\n") != std::string::npos, closes_after(r));
            // A complete head is not enough to be served: with `chunked` set it is refused with
            // 501 and takes the other branch.
            if (served(r)) {
                // rfind() from position 0 can match just at the start, so this asks whether the
                // answer begins with the line.
                EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
                EXPECT_NE(headers.find("Content-Length: 13\r\n"), std::string::npos);
                // A HEAD request gets the same Content-Length of 13, the size of the page, but no
                // body after the blank line.
                EXPECT_EQ(rest, r.head ? "" : "Hello, World!");
                // HTTP/1.0 closes by default: staying open must be said.
                EXPECT_EQ(headers.find("Connection: keep-alive\r\n") != std::string::npos,
                          r.http10 && r.keep_alive);
            } else {
                // A refusal closes whatever `keep_alive` says.
                EXPECT_TRUE(closes_after(r));
                EXPECT_NE(headers.find("Content-Length: 0\r\n"), std::string::npos);
                EXPECT_EQ(rest, "");
            }
        }
    }
    // A head as default-constructed gets an empty answer, so nothing is sent for it.
    EXPECT_EQ(examples::http::answer_for(request_head{}).size, 0u);
}

// Over TLS the same answers, each page also carrying HSTS; plain ones never do.
TEST(HttpAnswers, SecureAnswersAreThePlainOnesWithStrictTransportSecurity) {
    using namespace examples::http;
    const std::string hsts = "Strict-Transport-Security: max-age=31536000\r\n";
    for (const head_status status :
         {head_status::incomplete, head_status::complete, head_status::invalid, head_status::too_large}) {
        for (int bits = 0; bits < 16; ++bits) {
            request_head r;
            r.status = status;
            r.head = bits & 1;
            r.http10 = bits & 2;
            r.keep_alive = bits & 4;
            r.chunked = bits & 8;
            // Served as the model: the secure answer is checked against this text with one line
            // added, so a change to the plain answers needs no change here.
            const std::string plain(answer_for(r).view());
            const std::string secure(answer_for<true>(r).view());
            SCOPED_TRACE(secure);
            ASSERT_LE(secure.size(), secure_answer_room);
            EXPECT_EQ(plain.find("Strict-Transport-Security"), std::string::npos);
            std::string expected = plain;
            // "Content-Length: 13" and its CRLF are 20 bytes, so the new header goes directly
            // after that line. Refusals get no extra header and must equal the plain ones, as must
            // the empty answer to an incomplete head.
            if (served(r)) expected.insert(expected.find("Content-Length: 13\r\n") + 20, hsts);
            EXPECT_EQ(secure, expected);
            char out[secure_answer_room];
            // Writing straight into a buffer must give the same bytes and return their count. A
            // buffer of secure_answer_room is enough, as checked above.
            EXPECT_EQ(write_answer<true>(r, out), secure.size());
            // Built with an explicit size, since the rest of the buffer is uninitialized and no
            // terminator is promised.
            EXPECT_EQ(std::string(out, secure.size()), secure);
        }
    }
}

TEST(HttpAnswers, RefusalsCarryTheirStatus) {
    using namespace examples::http;
    request_head r;
    r.status = head_status::invalid;
    EXPECT_EQ(answer_for(r).view().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    r.status = head_status::too_large;
    EXPECT_EQ(answer_for(r).view().rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u);
    r.status = head_status::complete;
    // The parser itself accepts such a head as complete; it is the choice of answer that turns it
    // into 501.
    r.chunked = true;
    EXPECT_EQ(answer_for(r).view().rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u);
}

}  // namespace
