// Default srv_dbgprintf: every lifecycle line to stderr. It lives apart from
// the default trace function so that a host may replace either one alone.
#include <cstdarg>
#include <cstdio>

#include "sockdispatch/diagnostics.h"

void srv_dbgprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
