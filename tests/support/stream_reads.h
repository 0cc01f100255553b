// A byte stream handed to a parser the way a connection's input reaches it:
// in reads, each appended to what the parser left unused last time, the bytes
// it used then taken from the front. The answer parser's test and its fuzz
// harness cut the same stream differently and compare what they get.
#ifndef SOCKDISPATCH_TESTS_STREAM_READS_H
#define SOCKDISPATCH_TESTS_STREAM_READS_H

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

struct reads_left {
    std::string pending;     // read but not used
    std::size_t unread = 0;  // never read: reading stopped first
};

// read_size(turn) is the size of read number `turn` (0: the rest); feed(pending)
// returns how many bytes of it were used; read_on() says whether to read again
// while some of the stream is left. At least one read, if only of nothing.
template <class ReadSize, class Feed, class ReadOn>
reads_left feed_in_reads(std::string_view stream, ReadSize read_size, Feed feed, ReadOn read_on) {
    reads_left left;
    std::size_t at = 0;
    unsigned turn = 0;
    do {
        const std::size_t rest = stream.size() - at;
        const std::size_t want = read_size(turn++);
        const std::size_t n = want == 0 || want > rest ? rest : want;
        left.pending.append(stream.substr(at, n));
        at += n;
        left.pending.erase(0, feed(std::string_view(left.pending)));
    } while (at < stream.size() && read_on());
    left.unread = stream.size() - at;
    return left;
}

}  // namespace test_support

#endif
