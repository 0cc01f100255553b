#include "sockdispatch/host/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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
    char out[1025];
    if (length > sizeof out - 1) length = sizeof out - 1;
    std::memcpy(out, line, length);
    out[length++] = '\n';
    for (std::size_t done = 0; done < length;) {
        const ssize_t written = ::write(STDERR_FILENO, out + done, length - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // stderr is where failures are told; there is nowhere else
        }
        done += static_cast<std::size_t>(written);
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
        std::size_t length =
            static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        current_sink(current_context, line, length);
    }
    errno = saved_errno;
}

}  // namespace sockdispatch
