#include "common/lifecycle.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sockdispatch/diagnostics.h"
#include "sockdispatch/host/log.h"

namespace {

// -1 until decided: by show_lifecycle_lines, or by the environment at the
// first routine line of a program that never called it.
int shown = -1;

bool trace_requested() {
    const char* value = std::getenv("SOCKDISPATCH_TRACE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

bool routine(const char* format) {
    return std::strcmp(format, "Fileno %d closed properly\n") == 0 ||
           std::strcmp(format, "Channel being deleted now\n") == 0 ||
           std::strcmp(format, "dispatcher::create_socket: new socket fd=%d\n") == 0;
}

}  // namespace

namespace examples {

void show_lifecycle_lines(bool verbose) { shown = verbose || trace_requested() ? 1 : 0; }

}  // namespace examples

void srv_dbgprintf(const char* format, ...) {
    if (routine(format)) {
        if (shown < 0) shown = trace_requested() ? 1 : 0;
        if (shown == 0) return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0) sockdispatch::log_message("%s", line);
}
