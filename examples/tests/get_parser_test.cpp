// sockdispatch-get's answer parser and URL parser, as plain code over bytes:
// a table of answers it must read (each fed whole and cut in pieces of every
// few sizes, keeping the unused rest in front as a connection's input does)
// and a table of answers it must refuse, each with the fault it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "get/response_parser.h"
#include "get/url.h"
#include "support/stream_reads.h"

namespace {

using examples::get::fault;
using examples::get::framing;
using examples::get::response_limits;
using examples::get::response_parser;
using state = response_parser::state;

// Small limits, so that each boundary can be met in a short text.
response_limits test_limits() {
    // The size rows of both tables are built around these numbers, so changing one means new
    // padding lengths there and a new text in ErrorsSayWhat.
    response_limits l;
    // Counts the blank line too: a head of 256 bytes through its last LF is read, one of 257 is
    // refused.
    l.max_head = 256;
    // Counts the line's own CRLF: "1;" with 28 letters and CRLF makes 32 bytes and is read, while
    // 29 letters make 33 and give too_large.
    l.max_chunk_line = 32;
    l.max_trailers = 64;
    // The refused table sends four 100 answers before the final one, one more than this allows.
    l.max_interim = 3;
    return l;
}

// What a run leaves behind, taken after the last piece and, if asked for, the end of stream.
// `body` holds what the parser handed out, even when the run ended in a failure.
struct run_result {
    state end;
    fault failure;
    std::string error;
    std::string body;
    std::size_t unused;  // fed but not taken
    // A copy of the parser in its final state, so a test can read the head's fields or go on with
    // it, as the refused table does by calling finish() on it.
    response_parser parser;
};

// Feeds `text` in pieces of `cut` bytes (0: whole), the unused rest kept in
// front of the next piece; then the end of stream if asked.
run_result run(const std::string& text, std::size_t cut, bool end_of_stream) {
    // Each run starts a fresh parser, so no row or cut can depend on the one before.
    response_parser p(test_limits());
    std::string body;
    // The first callback gives the same piece size each time, the second hands the bytes to the
    // parser and returns how many it took, and the third says whether it still wants input. Once
    // it is done or failed it does not, which leaves later bytes to be counted as unused.
    const test_support::reads_left left = test_support::feed_in_reads(
        text, [cut](unsigned) { return cut; }, [&](std::string_view in) { return p.feed(in, body); },
        [&] { return p.current() == state::head || p.current() == state::body; });
    // Called whatever the state is, so a run that is already done or failed also shows that the
    // end of stream does not change its outcome.
    if (end_of_stream) p.finish();
    // Bytes offered but not taken and bytes not yet offered are added up, so the count is the same
    // whether the bytes after an answer came in its last piece or later.
    return {p.current(), p.failure(), p.error(), body, left.pending.size() + left.unread, p};
}

// A cut of 1 puts a boundary between any two bytes. With 2 or 16, the first line "HTTP/1.1 200 OK"
// is cut between its CR, the sixteenth byte, and its LF. A cut of 100 still splits the rows that
// reach the head limit.
const std::size_t cuts[] = {0, 1, 2, 3, 5, 7, 16, 100};

// A head of `size` bytes through its blank line, padded in one header.
std::string head_of_size(std::size_t size) {
    // Twenty bytes, to which the last line adds four for the CRLF and the blank line. A size of
    // 256 therefore gets 232 bytes of padding. The size must be at least 24, or the unsigned
    // subtraction wraps to a huge count.
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// ---- answers that are read

struct good_case {
    const char* name;
    std::string text;
    int status;
    // How the end of the body is to be found: by a length, by chunks, by the end of stream, or not
    // at all for an answer without a body.
    framing framed;
    std::string body;
    bool needs_end;      // an until-close body: done only at the end of stream
    std::size_t unused;  // bytes after the answer, left untaken
};

// The status line alone, so a row that adds just a blank line has no framing header and its body
// runs until close.
const std::string ok = "HTTP/1.1 200 OK\r\n";

// Built on each call from `ok` and head_of_size(). The unused counts come from the texts: "hi,
// more" is eight bytes and the length says 2, so 6 are left.
std::vector<good_case> good_cases() {
    // Chunk sizes are hexadecimal: 000A announces ten bytes and b eleven. Leading zeros must not
    // count towards overflow, so a size with more than sixteen digits that ends in 1 is still one
    // byte. A length of 003 likewise equals 3, and the repeated header is no conflict.
    return {
        {"length", ok + "Content-Length: 5\r\n\r\nhello", 200, framing::length, "hello", false, 0},
        {"length zero", ok + "Content-Length: 0\r\n\r\n", 200, framing::length, "", false, 0},
        {"bytes after the length are left", ok + "Content-Length: 2\r\n\r\nhi, more", 200, framing::length,
         "hi", false, 6},
        {"the same length twice", ok + "Content-Length: 3\r\ncontent-length: 003\r\n\r\nabc", 200,
         framing::length, "abc", false, 0},
        {"length with white space around it", ok + "Content-Length:\t 4 \t\r\n\r\nabcd", 200, framing::length,
         "abcd", false, 0},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, framing::chunked,
         "hello", false, 0},
        {"chunked with extensions",
         ok + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 ; a=\"b c\";d\r\n world\r\n"
              "0;last\r\n\r\n",
         200, framing::chunked, "hello world", false, 0},
        {"chunk sizes in either case, leading zeros",
         ok + "Transfer-Encoding: chunked\r\n\r\n000A\r\n0123456789\r\n0000000000000000000001\r\n!\r\n"
              "b\r\nabcdefghijk\r\n0\r\n\r\n",
         200, framing::chunked, "0123456789!abcdefghijk", false, 0},
        {"chunked with trailers",
         ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", 200,
         framing::chunked, "abc", false, 0},
        {"chunked in a list, in any case", ok + "Transfer-Encoding: , Chunked ,\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         200, framing::chunked, "x", false, 0},
        {"bytes after the last chunk are left",
         ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\nHTTP/1.1", 200, framing::chunked, "x",
         false, 8},
        {"until close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of\r\nthis", 200, framing::until_close,
         "all of\r\nthis", true, 0},
        {"until close, empty", ok + "\r\n", 200, framing::until_close, "", true, 0},
        {"no body for 204 whatever it says", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204,
         framing::none, "", false, 0},
        {"no body for 304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", 304,
         framing::none, "", false, 0},
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
             "Content-Length: 2\r\n\r\nok",
         200, framing::length, "ok", false, 0},
        {"LF alone ends lines", "HTTP/1.1 200 OK\nContent-Length: 1\n\nz", 200, framing::length, "z", false,
         0},
        {"LF alone after chunks", ok + "Transfer-Encoding: chunked\r\n\r\n2\nab\n0\n\n", 200,
         framing::chunked, "ab", false, 0},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, framing::length, "", false, 0},
        {"an empty reason phrase", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 200, framing::length, "",
         false, 0},
        {"a 404 and its body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404,
         framing::length, "nope", false, 0},
        {"odd bytes in values and the reason", "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\tok\r\nX: \x80\xff\t:\r\n\r\n",
         200, framing::until_close, "", true, 0},
        {"a head of exactly the limit", head_of_size(256), 200, framing::until_close, "", true, 0},
        {"a chunk line of exactly the limit",
         ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(28, 'e') + "\r\nx\r\n0\r\n\r\n", 200,
         framing::chunked, "x", false, 0},
        {"trailers of exactly the limit",
         ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(57, 't') + "\r\n\r\n", 200,
         framing::chunked, "", false, 0},
    };
}

TEST(GetResponseParser, GoodAnswersReadAlikeHoweverCut) {
    for (const good_case& c : good_cases()) {
        for (const std::size_t cut : cuts) {
            SCOPED_TRACE(std::string(c.name) + ", cut " + std::to_string(cut));
            // Each case and cut on its own: one fault does not hide the others.
            const run_result r = run(c.text, cut, false);
            // Without an end of stream, a body that runs until close has to stay open however much
            // has come, while the other framings must finish by themselves.
            EXPECT_EQ(r.end, c.needs_end ? state::body : state::done) << r.error;
            const run_result ended = run(c.text, cut, true);
            if (ended.end != state::done) {
                ADD_FAILURE() << "not done: " << ended.error;
                // The checks below describe a finished answer and would just add noise here. Going
                // on to the next cut shows whether the failure depends on where the text is split.
                continue;
            }
            EXPECT_TRUE(ended.parser.head_complete());
            EXPECT_EQ(ended.parser.status(), c.status);
            EXPECT_EQ(ended.parser.body_framing(), c.framed);
            EXPECT_EQ(ended.body, c.body);
            // The parser's own count has to match the bytes it handed out over all the calls, not
            // those of the last piece.
            EXPECT_EQ(ended.parser.body_size(), c.body.size());
            // Must not vary with the cut: a parser that took a byte too many at some boundary
            // would swallow the start of whatever follows the answer.
            EXPECT_EQ(ended.unused, c.unused);
        }
    }
}

TEST(GetResponseParser, HeadFieldsAsSent) {
    // Fed whole and without an end of stream, so the zero length alone has to bring the answer to
    // done.
    const run_result r =
        run("HTTP/1.0 302 Found Elsewhere\r\nLocation:  /there \r\nX-Two: 1\r\nx-two: 2\r\nContent-Length: "
            "0\r\n\r\n",
            0, false);
    ASSERT_EQ(r.end, state::done);
    EXPECT_EQ(r.parser.minor_version(), 0);
    EXPECT_EQ(r.parser.status(), 302);
    EXPECT_EQ(r.parser.reason(), "Found Elsewhere");
    // Names are matched without regard to case. The assertion stops the test before the next line
    // would dereference a null pointer.
    ASSERT_NE(r.parser.header("LOCATION"), nullptr);
    // The two spaces before the value and the one after it are not part of it.
    EXPECT_EQ(*r.parser.header("LOCATION"), "/there");
    EXPECT_EQ(*r.parser.header("X-TWO"), "1");  // the first of two
    // A shorter name that a header merely begins with is not a match.
    EXPECT_EQ(r.parser.header("Locatio"), nullptr);
    // Repeated names stay separate entries, so X-Two and x-two count as two of the four.
    ASSERT_EQ(r.parser.headers().size(), 4u);
    // The list keeps the order and the spelling of the wire, although lookups ignore case.
    EXPECT_EQ(r.parser.headers()[2].name, "x-two");
    EXPECT_EQ(r.parser.interim_answers(), 0u);
}

TEST(GetResponseParser, InterimHeadsLeaveNothingBehind) {
    // Fed byte by byte, so the 103 head is read over many calls before the final head starts, and
    // has to be dropped by then.
    const run_result r =
        run("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok + "Content-Length: 0\r\n\r\n", 1, false);
    ASSERT_EQ(r.end, state::done);
    EXPECT_EQ(r.parser.interim_answers(), 1u);
    EXPECT_EQ(r.parser.header("link"), nullptr);  // the 103's header is not the answer's
    // Just the final answer's Content-Length is left; a list that was not cleared would hold Link
    // as well.
    EXPECT_EQ(r.parser.headers().size(), 1u);
}

TEST(GetResponseParser, LargestLengthIsTakenAndAwaited) {
    // The length is 2^64 - 1, the largest that 64 bits hold. The refused table has the next
    // number, which must be malformed and not wrap to 0.
    const run_result r = run(ok + "Content-Length: 18446744073709551615\r\n\r\nabc", 0, true);
    EXPECT_EQ(r.parser.content_length(), 18446744073709551615ULL);
    // The length itself is accepted. It is the end of stream, after three of the announced bytes,
    // that turns the open body into a truncated one.
    EXPECT_EQ(r.end, state::failed);
    EXPECT_EQ(r.failure, fault::truncated);
    EXPECT_EQ(r.error, "the body ended after 3 of 18446744073709551615 bytes");
}

// ---- answers that are refused

struct bad_case {
    const char* name;
    std::string text;
    // The kind of refusal: malformed for broken syntax or contradicting headers, unsupported for
    // well-formed input that is not handled, too_large for a limit passed, and truncated for a
    // stream that ends early.
    fault expected;
    bool at_end;  // the fault shows only at the end of stream
};

// Has to stay below `ok`: objects in one source file are initialized in the order of their
// definitions, and this one copies from it.
const std::string chunked_head = ok + "Transfer-Encoding: chunked\r\n\r\n";

// Near pairs show where the kinds part: "HTTP/2 200" lacks a minor version and is malformed, while
// HTTP/2.0 is complete and unsupported. Overlong rows without a line end must be refused at once,
// without waiting for the LF.
std::vector<bad_case> bad_cases() {
    // The row with a NUL gives its length, 10, because a string built from a plain literal would
    // stop at that byte and lose the rest of the head.
    return {
        // status lines
        {"not HTTP", "ICY 200 OK\r\n\r\n", fault::malformed, false},
        {"lower-case version", "http/1.1 200 OK\r\n\r\n", fault::malformed, false},
        {"no minor version", "HTTP/2 200\r\n\r\n", fault::malformed, false},
        {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", fault::unsupported, false},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", fault::malformed, false},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", fault::malformed, false},
        {"no space after the status", "HTTP/1.1 200OK\r\n\r\n", fault::malformed, false},
        {"two spaces before the status", "HTTP/1.1  200 OK\r\n\r\n", fault::malformed, false},
        {"status 600", "HTTP/1.1 600 Odd\r\n\r\n", fault::malformed, false},
        {"status 099", "HTTP/1.1 099 Odd\r\n\r\n", fault::malformed, false},
        {"a control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", fault::malformed, false},
        {"an HTTP/0.9 body", "<html>hello</html>\r\n", fault::malformed, false},
        {"a status line only, then nothing", "HTTP/1.1 200 OK\r\n", fault::truncated, true},
        {"nothing whole", "HTTP/1.1 2", fault::truncated, true},
        // header lines
        {"a bare CR", ok + "X: a\rb\r\n\r\n", fault::malformed, false},
        {"a NUL", ok + std::string("X: a\0b\r\n\r\n", 10), fault::malformed, false},
        {"a bare CR ending the blank line", ok + "X: a\r\n\r\r\n", fault::malformed, false},
        {"a control byte in a value", ok + "X: a\x1b[0m\r\n\r\n", fault::malformed, false},
        {"a folded line", ok + "X: a\r\n  b\r\n\r\n", fault::malformed, false},
        {"a space before the colon", ok + "Content-Length : 5\r\n\r\nhello", fault::malformed, false},
        {"no colon", ok + "Content-Length 5\r\n\r\n", fault::malformed, false},
        {"an empty name", ok + ": 5\r\n\r\n", fault::malformed, false},
        {"a separator in the name", ok + "X(y): 5\r\n\r\n", fault::malformed, false},
        {"a head without its end over the limit", ok + "X: " + std::string(300, 'a'), fault::too_large,
         false},
        {"a head one byte over the limit", head_of_size(257), fault::too_large, false},
        {"too many interim answers",
         "HTTP/1.1 100 A\r\n\r\nHTTP/1.1 100 B\r\n\r\nHTTP/1.1 100 C\r\n\r\n"
         "HTTP/1.1 100 D\r\n\r\n" +
             ok + "\r\n",
         fault::too_large, false},
        {"101 not asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", fault::unsupported,
         false},
        // framing
        {"an empty length", ok + "Content-Length:\r\n\r\n", fault::malformed, false},
        {"a length with letters", ok + "Content-Length: 5a\r\n\r\n", fault::malformed, false},
        {"a negative length", ok + "Content-Length: -1\r\n\r\n", fault::malformed, false},
        {"a length as a list", ok + "Content-Length: 5, 5\r\n\r\nhello", fault::malformed, false},
        {"a length that overflows", ok + "Content-Length: 18446744073709551616\r\n\r\n", fault::malformed,
         false},
        {"a length far past the largest", ok + "Content-Length: 99999999999999999999999\r\n\r\n",
         fault::malformed, false},
        {"two lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", fault::malformed, false},
        {"a length and chunks",
         ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         fault::malformed, false},
        {"gzip", ok + "Transfer-Encoding: gzip\r\n\r\n", fault::unsupported, false},
        {"gzip then chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", fault::unsupported, false},
        {"chunked twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         fault::malformed, false},
        {"an empty coding", ok + "Transfer-Encoding:\r\n\r\n", fault::malformed, false},
        {"a body shorter than its length", ok + "Content-Length: 10\r\n\r\nhello", fault::truncated, true},
        // chunks
        {"a chunk without a size", chunked_head + ";x\r\n", fault::malformed, false},
        {"a size not in hex", chunked_head + "zz\r\n", fault::malformed, false},
        {"a size that overflows", chunked_head + "10000000000000000\r\n", fault::malformed, false},
        {"a size followed by bytes", chunked_head + "5 x\r\nhello\r\n", fault::malformed, false},
        {"a negative size", chunked_head + "-5\r\n", fault::malformed, false},
        {"a control byte in an extension", chunked_head + "5;\x01\r\nhello\r\n", fault::malformed, false},
        {"a bare CR in a size line", chunked_head + "5\rx\r\nhello\r\n", fault::malformed, false},
        {"data longer than its size", chunked_head + "3\r\nhello\r\n0\r\n\r\n", fault::malformed, false},
        {"data and a bare CR", chunked_head + "3\r\nabc\rx", fault::malformed, false},
        {"a size line over the limit", chunked_head + "1;" + std::string(29, 'e') + "\r\nx\r\n",
         fault::too_large, false},
        {"a size line without end over the limit", chunked_head + "1;" + std::string(40, 'e'),
         fault::too_large, false},
        {"trailers over the limit", chunked_head + "0\r\nT: " + std::string(58, 't') + "\r\n\r\n",
         fault::too_large, false},
        {"a trailer without a colon", chunked_head + "0\r\nnot a field\r\n\r\n", fault::malformed, false},
        {"a folded trailer", chunked_head + "0\r\nA: b\r\n c\r\n\r\n", fault::malformed, false},
        {"chunks that stop", chunked_head + "5\r\nhel", fault::truncated, true},
        {"no last chunk", chunked_head + "5\r\nhello\r\n", fault::truncated, true},
        {"trailers without their end", chunked_head + "0\r\nA: b\r\n", fault::truncated, true},
    };
}

TEST(GetResponseParser, BadAnswersAreRefusedHoweverCut) {
    for (const bad_case& c : bad_cases()) {
        for (const std::size_t cut : cuts) {
            SCOPED_TRACE(std::string(c.name) + ", cut " + std::to_string(cut));
            // The end of stream is given just to the rows that need it, so the others must be
            // refused on their bytes alone, at any cut.
            const run_result r = run(c.text, cut, c.at_end);
            if (r.end != state::failed) {
                ADD_FAILURE() << "not refused; body: " << r.body;
                continue;
            }
            EXPECT_EQ(r.failure, c.expected) << r.error;
            EXPECT_FALSE(r.error.empty());
            if (!c.at_end) {
                // Known before the end of stream, and not undone by it.
                response_parser copy = r.parser;
                // finish() on a parser that has failed must keep the first fault: a malformed head
                // that is then cut off stays malformed and does not become truncated.
                copy.finish();
                EXPECT_EQ(copy.failure(), c.expected);
            }
        }
    }
}

TEST(GetResponseParser, NothingIsTakenOnceDoneOrFailed) {
    // Fed directly and not through run(), which hides what each feed() returns.
    response_parser p(test_limits());
    std::string body;
    const std::string answer = ok + "Content-Length: 1\r\n\r\nx";
    EXPECT_EQ(p.feed(answer, body), answer.size());
    ASSERT_EQ(p.current(), state::done);
    // Returning 0 leaves the bytes with the caller, who may need them for something other than
    // this answer.
    EXPECT_EQ(p.feed("more", body), 0u);
    p.finish();
    EXPECT_EQ(p.current(), state::done);
    EXPECT_EQ(body, "x");

    response_parser bad(test_limits());
    // A refused head is not taken, not even in part: the call returns 0 and the bytes stay where
    // they were.
    EXPECT_EQ(bad.feed("XTTP/1.1 200 OK\r\n\r\n", body), 0u);
    ASSERT_EQ(bad.current(), state::failed);
    // Failure is final, so even a good answer is not read by the same parser. A new answer needs a
    // new parser.
    EXPECT_EQ(bad.feed(answer, body), 0u);
    EXPECT_FALSE(bad.head_complete());
}

// The messages name what was wrong, and show the line without its odd bytes.
TEST(GetResponseParser, ErrorsSayWhat) {
    // The control byte is shown as one question mark and the line ending is left out, so the
    // message stays printable and on one line.
    EXPECT_EQ(run("ICY\x01 200 OK\r\n\r\n", 0, false).error, "not an HTTP/1.x status line: \"ICY? 200 OK\"");
    EXPECT_EQ(run(ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 0, false).error,
              "two different Content-Length values");
    // The number comes from test_limits(), so this text changes with max_head.
    EXPECT_EQ(run(ok + "X: " + std::string(300, 'a'), 0, false).error,
              "the answer's head is larger than 256 bytes");
    EXPECT_EQ(run(ok + "Transfer-Encoding: br\r\n\r\n", 0, false).error, "a body in the transfer coding br");
}

// ---- URLs

struct url_case {
    const char* text;
    bool tls;
    // Without the brackets of an IPv6 address, which `authority` puts back.
    const char* host;
    int port;
    // Path and query without the fragment. It is never empty: a URL that stops after the host
    // gives "/", and one that goes on with "?q=1" gives "/?q=1".
    const char* target;
    // The port is left out when it is the scheme's default, so port 443 is dropped for https but
    // kept for http.
    const char* authority;
};

// An empty port, as in "host:/x", means the default one. The space after "#" does no harm because
// the fragment is dropped, whereas the same space in a path is refused below. Escapes such as %20
// stay as written.
const url_case good_urls[] = {
    {"http://127.0.0.1:8080/a/b?c=d", false, "127.0.0.1", 8080, "/a/b?c=d", "127.0.0.1:8080"},
    {"http://127.0.0.1", false, "127.0.0.1", 80, "/", "127.0.0.1"},
    {"https://[::1]/x", true, "::1", 443, "/x", "[::1]"},
    {"https://[::1]:8443", true, "::1", 8443, "/", "[::1]:8443"},
    {"HTTPS://Example.org?q=1#frag", true, "Example.org", 443, "/?q=1", "Example.org"},
    {"http://host:80/", false, "host", 80, "/", "host"},
    {"https://host:443/p", true, "host", 443, "/p", "host"},
    {"http://host:443/", false, "host", 443, "/", "host:443"},
    {"http://host:/x", false, "host", 80, "/x", "host"},
    {"http://a-b_c.d:1/%20#x y", false, "a-b_c.d", 1, "/%20", "a-b_c.d:1"},
    {"http://[2001:db8::7]:65535/", false, "2001:db8::7", 65535, "/", "[2001:db8::7]:65535"},
};

TEST(GetUrl, GoodUrlsSplitIntoTheirParts) {
    for (const url_case& c : good_urls) {
        SCOPED_TRACE(c.text);
        // A new object for each row, so a part that parse_url() failed to set cannot pass with the
        // value of the row before.
        examples::get::url u;
        std::string error;
        ASSERT_TRUE(examples::get::parse_url(c.text, u, error)) << error;
        EXPECT_EQ(u.tls, c.tls);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.target, c.target);
        EXPECT_EQ(u.authority(), c.authority);
    }
}

TEST(GetUrl, BadUrlsAreRefused) {
    // Ports run from 1 to 65535, so 0 and 65536 are the nearest refusals. Brackets must hold an
    // IPv6 address without a zone, and user names, escapes in the host and raw bytes outside ASCII
    // are turned down.
    const char* const bad[] = {
        "localhost/",
        "ftp://host/",
        "http:/host/",
        "http://",
        "http:///x",
        "http://user@host/",
        "http://u:p@host/",
        "http://[::1/",
        "http://[zz]/",
        "http://[127.0.0.1]/",
        "http://[::1]x/",
        "http://[::1]:x/",
        "http://[fe80::1%25eth0]/",
        "http://host:0/",
        "http://host:65536/",
        "http://host:8a/",
        "http://host:99999999999999999999/",
        "http://ho st/",
        "http://host/a b",
        "http://host/\x7f",
        "http://host/\xc3\xa9",
        "http://h%6fst/",
        "http://host:-1/",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        examples::get::url u;
        std::string error;
        EXPECT_FALSE(examples::get::parse_url(text, u, error));
        // A refusal must also give a reason, since the return value alone says nothing about which
        // part was wrong.
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
