// Where the host layer's own messages go: the listener's accept errors, the
// worker supervisor's lines, and whatever a host sends the same way. Each
// message is one line; by default it goes to stderr in a single write, so
// that lines of several processes sharing stderr do not cut into each other.
#ifndef SOCKDISPATCH_HOST_LOG_H
#define SOCKDISPATCH_HOST_LOG_H

#include <cstddef>

namespace sockdispatch {

// Receives one message: `length` bytes at `line` (no newline at the end,
// NUL-terminated as well), and the context given to set_log_sink.
using log_sink = void (*)(void* context, const char* line, std::size_t length);

// Replaces the sink; nullptr puts the default back. Nothing is locked:
// set it before the loop runs and before run_workers forks, from the
// thread that runs the loop. The workers inherit it.
void set_log_sink(log_sink sink, void* context = nullptr);

// The default sink: the line and a newline on stderr, in one write.
void stderr_log_sink(void* context, const char* line, std::size_t length);

// Formats one message (printf-style; a trailing newline is not part of the
// text, and is dropped if given) and hands it to the sink. Messages longer
// than 1023 bytes are cut there. errno is left as it was.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 1, 2)))
#endif
void log_message(const char* format, ...);

}  // namespace sockdispatch

#endif
