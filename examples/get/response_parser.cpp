/*
 * Reads an HTTP/1.x answer piece by piece as its bytes arrive and hands out the body with the
 * framing removed. feed() loops over steps, the head first and then one form of body; each step
 * reports the bytes it used, or 0 when it needs more or has failed. Bytes not used must come again
 * at the front of the next call, with the new ones behind them. state_ says whether the answer is
 * in progress, done or failed, while step_ picks the reader of the next bytes. finish() belongs at
 * the end of the stream, where a body without a length or chunks ends.
 */
#include "get/response_parser.h"

#include <cctype>
#include <utility>

namespace examples::get {

namespace {

// All 64 bits set, 18446744073709551615: the bound for the overflow checks on both kinds of
// length.
constexpr std::uint64_t max_u64 = ~std::uint64_t{0};

bool is_tchar(char c) {
    // The cast matters: isalnum on a negative char is undefined behaviour.
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Tab, and every byte from a space up but DEL: what a value, a reason
// phrase or an extension may hold.
bool field_bytes(std::string_view text) {
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up pass; as negative chars they would compare below
        // 0x20 and be refused.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
    return true;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The result points into the same bytes as the argument; text of blanks alone becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

bool same_nocase(std::string_view a, std::string_view b) {
    // Besides being a quick answer, this keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// For an error message: the start of a line, its odd bytes shown as '?'.
std::string excerpt(std::string_view line) {
    std::string out;
    // substr stops at the end of a shorter line. A line of 50 bytes gives its first 40 and then
    // "...".
    for (const char c : line.substr(0, 40)) {
        const auto b = static_cast<unsigned char>(c);
        out += b >= 0x20 && b < 0x7f ? c : '?';
    }
    if (line.size() > 40) out += "...";
    return out;
}

// The line at the front of `data`, through its LF; a CR before the LF is
// dropped. LF alone ends a line too, as a recipient may take it; a CR or NUL
// anywhere else is refused, since readers split such a line differently.
enum class line_result { more, line, bad };
// Sets line and length only when an LF is there; on "more" both stay as the caller left them.
// "ab\r\n" gives the line "ab" and the length 4, line end included.
line_result next_line(std::string_view data, std::string_view& line, std::size_t& length) {
    const std::size_t lf = data.find('\n');
    if (lf == std::string_view::npos) return line_result::more;
    line = data.substr(0, lf);
    length = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The explicit 2 keeps the NUL in the set, where a plain literal would end before it. One CR
    // was dropped above, so "a\r\r\n" still holds one and is bad.
    return line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos ? line_result::line
                                                                                     : line_result::bad;
}

}  // namespace

const char* to_string(fault f) {
    switch (f) {
        case fault::none:
            return "none";
        case fault::malformed:
            return "malformed";
        case fault::too_large:
            return "too large";
        case fault::unsupported:
            return "unsupported";
        case fault::truncated:
            return "truncated";
    }
    return "?";
}

// Gives the first field of that name, or null. The pointer leads into headers_, which the next
// head clears, so it should not be kept across feed().
const std::string* response_parser::header(std::string_view name) const {
    for (const header_field& h : headers_) {
        if (same_nocase(h.name, name)) return &h.value;
    }
    return nullptr;
}

void response_parser::fail(fault kind, std::string text) {
    // Leaving head and body is what ends the loop in feed(), and makes later calls to feed() and
    // finish() do nothing.
    state_ = state::failed;
    fault_ = kind;
    error_ = std::move(text);
}

// Appends to body without clearing it, and returns how many bytes of data are used up; the caller
// drops just those.
std::size_t response_parser::feed(std::string_view data, std::string& body) {
    std::size_t used = 0;
    while (state_ == state::head || state_ == state::body) {
        const std::string_view rest = data.substr(used);
        std::size_t n = 0;
        switch (step_) {
            case step::head:
                n = take_head(rest);
                break;
            case step::length:
            case step::chunk_data:
                // The smaller of the two, so the cast from 64 bits fits. With 4 left and 10 bytes
                // here, 4 are taken and the other 6 go to the next step.
                n = rest.size() < left_ ? rest.size() : static_cast<std::size_t>(left_);
                body.append(rest.data(), n);
                body_size_ += n;
                left_ -= n;
                if (left_ == 0 && n > 0) {
                    // A counted body ends with its last byte, but a chunk still has its line end
                    // to come, and more chunks or the trailers after that.
                    if (step_ == step::length) {
                        state_ = state::done;
                    } else {
                        step_ = step::chunk_end;
                    }
                }
                break;
            case step::until_close:
                // Nothing in the data ends this body; finish() does.
                n = rest.size();
                body.append(rest.data(), n);
                body_size_ += n;
                break;
            case step::chunk_size:
                n = take_chunk_size(rest);
                break;
            case step::chunk_end:
                n = take_chunk_end(rest);
                break;
            case step::trailers:
                n = take_trailers(rest);
                break;
        }
        // The step waits for more bytes or has failed. Going round again would offer it the same
        // bytes forever.
        if (n == 0) break;
        used += n;
    }
    return used;
}

// Tells a proper end of stream from a cut one. An answer already done or failed stays as it is.
void response_parser::finish() {
    if (state_ == state::head) {
        fail(fault::truncated, "the connection closed before the answer's head was complete");
    } else if (state_ == state::body) {
        switch (step_) {
            case step::until_close:
                state_ = state::done;
                break;
            case step::length:
                fail(fault::truncated, "the body ended after " + std::to_string(body_size_) + " of " +
                                           std::to_string(length_) + " bytes");
                break;
            // Covers the chunk steps and the trailers alike: a chunked body is complete only with
            // the empty line after its trailers.
            default:
                fail(fault::truncated, "the chunked body ended before its last chunk");
                break;
        }
    }
}

// The head is taken whole or not at all, so that the caller keeps it in
// front; its lines are read as they come in, each once (head_read_ marks how
// far), and a fault in one is told as soon as that line is in.
std::size_t response_parser::take_head(std::string_view data) {
    // A new head begins, so the fields of an interim answer go and header() speaks for the latest
    // head alone.
    if (head_read_ == 0) headers_.clear();
    // An offset into data, which is right only if the caller passes the same unread bytes in front
    // again.
    std::size_t pos = head_read_;
    for (;;) {
        std::string_view line;
        std::size_t length = 0;
        const line_result got = next_line(data.substr(pos), line, length);
        // Either the line is incomplete or it would end past the limit. An incomplete one is a
        // fault only once the bytes held exceed the limit; otherwise this waits. With a limit of
        // 100, a 20-byte line at 90 would end at 110 and fails.
        if (got == line_result::more || pos + length > limits_.max_head) {
            if (data.size() > limits_.max_head || pos + length > limits_.max_head) {
                fail(fault::too_large,
                     "the answer's head is larger than " + std::to_string(limits_.max_head) + " bytes");
            }
            head_read_ = pos;
            return 0;
        }
        if (got == line_result::bad) {
            fail(fault::malformed, "a bare CR or a NUL in the answer's head");
            return 0;
        }
        // The line at offset 0 is the status line, even when it is empty, which then fails as
        // malformed.
        const bool first = pos == 0;
        pos += length;
        if (first) {
            if (!read_status_line(line)) return 0;
        } else if (!line.empty()) {
            if (!read_header(line, false)) return 0;
        } else {
            break;
        }
    }
    head_read_ = 0;  // what comes next is another head, or the body
    if (status_ < 200) {
        // An interim answer (100 Continue, 103 Early Hints): the final one follows.
        if (status_ == 101) {
            fail(fault::unsupported, "101 Switching Protocols, which was not asked for");
            return 0;
        }
        // The limit itself is still allowed: with a limit of 8, the ninth interim answer fails.
        if (++interim_ > limits_.max_interim) {
            fail(fault::too_large, "more than " + std::to_string(limits_.max_interim) + " interim answers");
            return 0;
        }
        // state_ and step_ still say head, so feed() goes on to read the next head from the bytes
        // behind this one.
        return pos;
    }
    // Waits for the whole head, as the fields that frame the body may come in any order and more
    // than once.
    if (!decide_framing()) return 0;
    head_done_ = true;
    return pos;
}

// "HTTP/1.x SP 3DIGIT SP reason"; the space before an empty reason may be missing.
bool response_parser::read_status_line(std::string_view line) {
    const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
    // The size test comes first because the others index up to line[11]; "HTTP/1.1 200" is just 12
    // bytes.
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(5) || line[6] != '.' || !digit(7) ||
        line[8] != ' ' || !digit(9) || !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' ')) {
        fail(fault::malformed, "not an HTTP/1.x status line: \"" + excerpt(line) + "\"");
        return false;
    }
    // A well-formed line of another major version is told apart from garbage: "HTTP/2.0 200" is
    // unsupported, not malformed.
    if (line[5] != '1') {
        fail(fault::unsupported, "an answer in HTTP/" + std::string(line.substr(5, 3)));
        return false;
    }
    if (line[9] < '1' || line[9] > '5') {
        fail(fault::malformed, "no such status: " + std::string(line.substr(9, 3)));
        return false;
    }
    // With a space and no reason the size is 13, and substr(13) is a valid empty view.
    const std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
    if (!field_bytes(reason)) {
        fail(fault::malformed, "a control byte in the reason phrase");
        return false;
    }
    // Set only once the whole line has passed, so a refused line leaves the earlier values alone.
    minor_ = line[7] - '0';
    status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    reason_ = std::string(reason);
    return true;
}

bool response_parser::read_header(std::string_view line, bool trailer) {
    const char* const where = trailer ? "trailer" : "header";
    // front() needs a line that is not empty; both callers handle the empty line themselves.
    if (is_ows(line.front())) {
        fail(fault::malformed, std::string("a folded ") + where + " line");
        return false;
    }
    // The first colon splits the line, so "a: b:c" has the value "b:c".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        fail(fault::malformed,
             std::string("a ") + where + " line without a colon: \"" + excerpt(line) + "\"");
        return false;
    }
    const std::string_view name = line.substr(0, colon);
    // An empty name fails, and so does a blank before the colon, as in "Content-Length : 5", since
    // a blank is no token character.
    bool token = !name.empty();
    for (const char c : name) token = token && is_tchar(c);
    if (!token) {
        fail(fault::malformed, std::string("a bad ") + where + " name: \"" + excerpt(name) + "\"");
        return false;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (!field_bytes(value)) {
        fail(fault::malformed, "a control byte in the value of " + std::string(name));
        return false;
    }
    // Trailers are read and dropped: the body is framed by then.
    if (!trailer) headers_.push_back({std::string(name), std::string(value)});
    return true;
}

// Goes through every field and not just the first of a name, so that repeated or conflicting ones
// are noticed. It sets framing_, state_ and step_ for the body, or fails.
bool response_parser::decide_framing() {
    bool has_length = false;
    std::uint64_t length = 0;
    bool chunked = false;
    for (const header_field& h : headers_) {
        if (same_nocase(h.name, "content-length")) {
            if (h.value.empty()) {
                fail(fault::malformed, "an empty Content-Length");
                return false;
            }
            std::uint64_t v = 0;
            for (const char c : h.value) {
                if (!std::isdigit(static_cast<unsigned char>(c))) {
                    fail(fault::malformed, "Content-Length is not a number: " + excerpt(h.value));
                    return false;
                }
                const auto d = static_cast<std::uint64_t>(c - '0');
                // Tests v * 10 + d against the maximum without computing it. For v =
                // 1844674407370955161 a digit 5 still fits, giving the maximum itself, while 6 is
                // refused.
                if (v > (max_u64 - d) / 10) {
                    fail(fault::malformed, "Content-Length overflows: " + excerpt(h.value));
                    return false;
                }
                v = v * 10 + d;
            }
            // The same length given twice is accepted; "5, 5" within one field has already failed
            // at the comma.
            if (has_length && v != length) {
                fail(fault::malformed, "two different Content-Length values");
                return false;
            }
            has_length = true;
            length = v;
        } else if (same_nocase(h.name, "transfer-encoding")) {
            std::string_view list = h.value;
            bool any = false;
            // The test of any lets an empty value in once, so that it is refused below and not
            // passed over.
            while (!list.empty() || !any) {
                const std::size_t comma = list.find(',');
                // Without a comma the count is npos, and substr takes all that is left.
                const std::string_view coding = trim(list.substr(0, comma));
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
                if (coding.empty()) {
                    if (list.empty() && !any) {
                        fail(fault::malformed, "an empty Transfer-Encoding");
                        return false;
                    }
                    continue;  // an empty element of a list
                }
                any = true;
                if (!same_nocase(coding, "chunked")) {
                    // Asked for no coding, so this client decodes none.
                    fail(fault::unsupported, "a body in the transfer coding " + excerpt(coding));
                    return false;
                }
                // chunked is kept across fields, so two separate Transfer-Encoding lines are
                // caught as well as one list naming it twice.
                if (chunked) {
                    fail(fault::malformed, "chunked twice over");
                    return false;
                }
                chunked = true;
            }
        }
    }
    // Comes after the loop, so a malformed length fails even an answer that has no body.
    if (status_ == 204 || status_ == 304) {
        framing_ = framing::none;  // never a body, whatever the headers say
        state_ = state::done;
        return true;
    }
    // Either frames the body alone; with both, a proxy on the way may have
    // read it by the other, and the answer means two things.
    if (chunked && has_length) {
        fail(fault::malformed, "both Transfer-Encoding and Content-Length");
        return false;
    }
    if (chunked) {
        framing_ = framing::chunked;
        state_ = state::body;
        step_ = step::chunk_size;
    } else if (has_length) {
        framing_ = framing::length;
        // length_ keeps the announced total for the message in finish(), while left_ counts down.
        length_ = length;
        left_ = length;
        // A zero length is done at once: the body step would wait for a byte that need not come.
        state_ = length == 0 ? state::done : state::body;
        step_ = step::length;
    } else {
        framing_ = framing::until_close;
        state_ = state::body;
        step_ = step::until_close;
    }
    return true;
}

// "SIZE[;extension...]": the size in hex; extensions are read and dropped.
std::size_t response_parser::take_chunk_size(std::string_view data) {
    // Takes the size line whole or not at all, so an incomplete one is read again from its start
    // when more bytes are in.
    std::string_view line;
    std::size_t length = 0;
    const line_result got = next_line(data, line, length);
    if (got == line_result::more || length > limits_.max_chunk_line) {
        if (data.size() > limits_.max_chunk_line || length > limits_.max_chunk_line) {
            fail(fault::too_large,
                 "a chunk's size line is longer than " + std::to_string(limits_.max_chunk_line) + " bytes");
        }
        return 0;
    }
    if (got == line_result::bad) {
        fail(fault::malformed, "a bare CR or a NUL in a chunk's size line");
        return 0;
    }
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
        // Above this the shift would push bits out at the top. Sixteen significant digits fit and
        // a seventeenth fails; leading zeros cost nothing.
        if (size > (max_u64 >> 4)) {
            fail(fault::malformed, "a chunk size that overflows: " + excerpt(line));
            return 0;
        }
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        // Each digit fills the low four bits: "1a" gives 1, then 16 | 10 = 26.
        size = (size << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (i == 0) {
        fail(fault::malformed, "a chunk without its size: \"" + excerpt(line) + "\"");
        return 0;
    }
    while (i < line.size() && is_ows(line[i])) ++i;
    // After optional blanks only the line's end or an extension may follow: "1a ;x=y" passes, "1a
    // z" fails.
    if (i < line.size() && (line[i] != ';' || !field_bytes(line.substr(i)))) {
        fail(fault::malformed, "bytes after a chunk's size: \"" + excerpt(line) + "\"");
        return 0;
    }
    // The zero chunk has no data and no line end of its own, so the trailers follow directly.
    if (size == 0) {
        step_ = step::trailers;
    } else {
        left_ = size;
        step_ = step::chunk_data;
    }
    return length;
}

// Takes the LF or CRLF after a chunk's data, which is not part of the body.
std::size_t response_parser::take_chunk_end(std::string_view data) {
    if (data.empty()) return 0;
    if (data[0] == '\n') {
        step_ = step::chunk_size;
        return 1;
    }
    if (data[0] == '\r') {
        // A CR at the end of the bytes so far may yet be followed by its LF, so it stays with the
        // caller until the next byte is in.
        if (data.size() < 2) return 0;
        if (data[1] == '\n') {
            step_ = step::chunk_size;
            return 2;
        }
    }
    fail(fault::malformed, "a chunk's data is longer than its size");
    return 0;
}

// One line at a time: the trailers are counted as they go, never read again.
std::size_t response_parser::take_trailers(std::string_view data) {
    std::string_view line;
    std::size_t length = 0;
    const line_result got = next_line(data, line, length);
    // An unfinished line counts with all its bytes, so one without an end cannot grow past the
    // limit. With a limit of 100 and 60 counted, 50 more bytes without an LF make 110 and fail.
    const std::size_t would_be = trailer_bytes_ + (got == line_result::more ? data.size() : length);
    if (would_be > limits_.max_trailers) {
        fail(fault::too_large,
             "the trailers are larger than " + std::to_string(limits_.max_trailers) + " bytes");
        return 0;
    }
    if (got == line_result::more) return 0;
    if (got == line_result::bad) {
        fail(fault::malformed, "a bare CR or a NUL in the trailers");
        return 0;
    }
    if (line.empty()) {
        // The empty line ends the answer, with or without trailers before it.
        state_ = state::done;
    } else if (!read_header(line, true)) {
        return 0;
    }
    trailer_bytes_ += length;
    return length;
}

}  // namespace examples::get
