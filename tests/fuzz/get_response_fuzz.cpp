// Fuzzes sockdispatch-get's answer parser. An input is a first byte that
// chooses how the stream is cut into reads, then the stream as the client
// might receive it, then its end. Traps on the first rule broken:
//  - a feed uses no more than it was given, the body holds no more than
//    was used, and body_size counts what went into the body;
//  - nothing is used once the parser is done or failed;
//  - the stream cut into reads, the unused rest kept in front of the next,
//    gives what the stream read whole gives: the same end, fault, message,
//    status, framing and body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "get/response_parser.h"
#include "support/stream_reads.h"

namespace {

using examples::get::response_limits;
using examples::get::response_parser;

[[noreturn]] void broken(const char* rule) {
    std::fprintf(stderr, "get_response_fuzz: %s\n", rule);
    std::abort();
}

// Small limits, so that the fuzzer meets each of them.
response_limits limits() {
    response_limits l;
    l.max_head = 512;
    l.max_chunk_line = 40;
    l.max_trailers = 128;
    l.max_interim = 2;
    return l;
}

struct result {
    response_parser parser{limits()};
    std::string body;
};

bool active(const response_parser& p) {
    return p.current() == response_parser::state::head || p.current() == response_parser::state::body;
}

// Feeds the stream in reads of the sizes `pattern` picks (0: whole), on past
// the parser's end, to see that it takes nothing more.
void run(std::string_view stream, unsigned pattern, result& r) {
    std::size_t used_total = 0;
    test_support::feed_in_reads(
        stream,
        [pattern](unsigned turn) -> std::size_t {
            return pattern == 0 ? 0 : 1 + ((pattern >> (turn % 5)) * 7 + turn) % 23;
        },
        [&](std::string_view pending) {
            const bool was_active = active(r.parser);
            const std::size_t used = r.parser.feed(pending, r.body);
            if (used > pending.size()) broken("used more than it was given");
            if (!was_active && used != 0) broken("used bytes once done or failed");
            used_total += used;
            if (r.body.size() > used_total) broken("more body than bytes used");
            if (r.parser.body_size() != r.body.size()) broken("body_size is not what went into the body");
            return used;
        },
        [] { return true; });
    r.parser.finish();
    if (active(r.parser)) broken("still reading after the end of stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned pattern = data[0] | 1u;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    result whole;
    run(stream, 0, whole);
    result cut;
    run(stream, pattern, cut);
    const response_parser& a = whole.parser;
    const response_parser& b = cut.parser;
    if (a.current() != b.current() || a.failure() != b.failure() || a.error() != b.error())
        broken("the cut stream ended otherwise than the whole one");
    if (a.head_complete() != b.head_complete() || a.status() != b.status() ||
        a.body_framing() != b.body_framing() || a.headers().size() != b.headers().size())
        broken("the cut stream's head differs");
    if (whole.body != cut.body) broken("the cut stream's body differs");
    return 0;
}
