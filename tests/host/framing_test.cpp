// Framing over buffered input: where a frame ends, when it cannot end within
// the limit, and that how the stream was cut into reads changes neither.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host_test.h"

namespace host_tests {
namespace {

struct until_case {
    std::string buffered;
    std::string delimiter;
    std::size_t max_body;
    frame_status status;
    std::size_t body, length;
};

void PrintTo(const until_case& c, std::ostream* os) {
    *os << testing::PrintToString(c.buffered) << " until " << testing::PrintToString(c.delimiter) << " max "
        << c.max_body;
}

class frame_until_cases : public ::testing::TestWithParam<until_case> {};

TEST_P(frame_until_cases, finds_the_frame_or_says_why_not) {
    const until_case& c = GetParam();
    const frame f = frame_until(c.buffered, c.delimiter, c.max_body);
    EXPECT_EQ(f.status, c.status);
    if (c.status == frame_status::complete) {
        EXPECT_EQ(f.body, c.body);
        EXPECT_EQ(f.length, c.length);
    }
}

constexpr frame_status complete = frame_status::complete;
constexpr frame_status incomplete = frame_status::incomplete;
constexpr frame_status too_long = frame_status::too_long;

INSTANTIATE_TEST_SUITE_P(
    table, frame_until_cases,
    ::testing::Values(until_case{"abc\n", "\n", 10, complete, 3, 4},
                      until_case{"abc\nde\n", "\n", 10, complete, 3, 4},  // the first frame only
                      until_case{"abc", "\n", 10, incomplete, 0, 0},
                      until_case{"", "\n", 10, incomplete, 0, 0}, until_case{"\n", "\n", 0, complete, 0, 1},
                      until_case{"a\n", "\n", 0, too_long, 0, 0},
                      until_case{"abcd\n", "\n", 4, complete, 4, 5},  // exactly the limit
                      until_case{"abcd", "\n", 4, incomplete, 0, 0},
                      until_case{"abcde", "\n", 4, too_long, 0, 0},
                      until_case{"aaaaaaaaaa\n", "\n", 5, too_long, 0, 0},  // delimiter past the limit
                      until_case{"abcd\r", "\r\n", 4, incomplete, 0, 0},    // may begin at the limit
                      until_case{"abcd\rx", "\r\n", 4, too_long, 0, 0},
                      until_case{"a\r\nb\r\n\r\n", "\r\n\r\n", 10, complete, 4, 8},
                      until_case{"abc\r\n\r\n", "\r\n\r\n", 3, complete, 3, 7},
                      until_case{"abcd\r\n\r\n", "\r\n\r\n", 3, too_long, 0, 0},
                      // A delimiter that began before the limit and runs past the buffered bytes.
                      until_case{"ab\r\n\r", "\r\n\r\n", 3, incomplete, 0, 0},
                      until_case{"ab\r\n", "\r\n\r\n", 1, too_long, 0, 0},
                      until_case{"a\r\n\r", "\r\n\r\n", 1, incomplete, 0, 0},
                      until_case{"a\r\r\n", "\r\n\r\n", 1, too_long, 0, 0},
                      // No limit to speak of: the window past it must not wrap to nothing.
                      until_case{"abc\n", "\n", SIZE_MAX, complete, 3, 4},
                      until_case{"abc\r\n", "\r\n", SIZE_MAX - 1, complete, 3, 5},
                      until_case{"abc\r", "\r\n", SIZE_MAX, incomplete, 0, 0}));

TEST(frame_exactly, needs_n_bytes) {
    EXPECT_EQ(frame_exactly("ab", 3).status, incomplete);
    const frame f = frame_exactly("abcd", 3);
    EXPECT_EQ(f.status, complete);
    EXPECT_EQ(f.body, 3u);
    EXPECT_EQ(f.length, 3u);
    EXPECT_EQ(frame_exactly("", 0).status, complete);
}

// What a protocol makes of a stream: the frames, and whether it ended on a
// frame too long (the protocol stops reading there).
struct parsed {
    std::vector<std::string> frames;
    bool broken = false;
    bool operator==(const parsed& o) const { return frames == o.frames && broken == o.broken; }
};

void PrintTo(const parsed& p, std::ostream* os) {
    *os << testing::PrintToString(p.frames) << (p.broken ? " then too long" : "");
}

// Frames of alternately a delimited kind and a fixed size, as a protocol
// with a head and a body of known length reads them.
class parser {
public:
    parser(std::string delimiter, std::size_t max_body, std::size_t fixed)
        : delimiter_(std::move(delimiter)), max_body_(max_body), fixed_(fixed) {}

    void feed(const std::string& bytes) {
        buffered_ += bytes;
        while (!out.broken) {
            const frame f =
                head_next_ ? frame_until(buffered_, delimiter_, max_body_) : frame_exactly(buffered_, fixed_);
            if (f.status == incomplete) return;
            if (f.status == too_long) {
                out.broken = true;
                return;
            }
            out.frames.push_back(buffered_.substr(0, f.body));
            buffered_.erase(0, f.length);
            head_next_ = !head_next_;
        }
    }

    parsed out;

private:
    std::string delimiter_;
    std::size_t max_body_;
    std::size_t fixed_;
    std::string buffered_;
    bool head_next_ = true;
};

TEST(framing_property, the_frames_do_not_depend_on_where_the_reads_split_the_stream) {
    std::mt19937 random(4242);
    const std::string delimiters[] = {"\n", "\r\n", "\r\n\r\n", "aba"};
    const std::string alphabet = "\r\nabx";
    for (int round = 0; round < 400; ++round) {
        const std::string& delimiter = delimiters[random() % 4];
        const std::size_t max_body = random() % 12;
        const std::size_t fixed = random() % 4;
        // Bytes, whole delimiters and beginnings of one, so that frames end
        // near the limit and delimiters straddle it.
        std::string stream;
        while (stream.size() < 160) {
            const unsigned pick = random() % 4;
            if (pick == 0) {
                stream += delimiter;
            } else if (pick == 1) {
                stream += delimiter.substr(0, random() % delimiter.size());
            } else {
                stream += std::string(random() % 4, alphabet[random() % alphabet.size()]);
            }
        }

        parser whole(delimiter, max_body, fixed);
        whole.feed(stream);
        parser split(delimiter, max_body, fixed);
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = 1 + random() % 7;
            split.feed(stream.substr(at, n));
            at += n;
        }
        ASSERT_EQ(split.out, whole.out)
            << "round " << round << ": " << testing::PrintToString(stream) << " until "
            << testing::PrintToString(delimiter) << " max " << max_body;
    }
}

}  // namespace
}  // namespace host_tests
