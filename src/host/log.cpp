/*
 * Formats printf-style messages into a stack buffer and hands each, without its trailing newline,
 * to one process-wide sink. That sink writes to stderr until another is set; a null sink brings
 * stderr back and drops the context.
 */
#include "sockdispatch/host/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace sockdispatch {

namespace {

log_sink current_sink = stderr_log_sink;
void* current_context = nullptr;

}  // namespace

void set_log_sink(log_sink sink, void* context) {
    current_sink = sink != nullptr ? sink : stderr_log_sink;
    current_context = sink != nullptr ? context : nullptr;
}

void stderr_log_sink(void*, const char* line, std::size_t length) {
    // writev keeps the line and its newline one write, whatever the length.
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(line), length}, {&newline, 1}};
    iovec* next = parts;
    int left = 2;
    while (left > 0) {
        const ssize_t written = ::writev(STDERR_FILENO, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // stderr is where failures are told; there is nowhere else
        }
        if (written == 0) return;
        std::size_t done = static_cast<std::size_t>(written);
        // Skips the parts written in full, then trims the one cut short: with a 10-byte line and 4
        // bytes written, the next round starts at byte 4 with 6 left, newline still to come.
        for (; left > 0 && done >= next->iov_len; ++next, --left) done -= next->iov_len;
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

void log_message(const char* format, ...) {
    const int saved_errno = errno;
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0) {
        // vsnprintf returns the untruncated length, so 2000 becomes 1023, the characters that fit
        // before the terminator.
        std::size_t length =
            static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        current_sink(current_context, line, length);
    }
    // Formatting or the sink may change errno; callers still see their own.
    errno = saved_errno;
}

}  // namespace sockdispatch
