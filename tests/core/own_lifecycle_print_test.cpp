// A host that brings its own srv_dbgprintf and takes the library's default
// for the trace: the two defaults must be separable at link time.
#include <cstdio>
#include <cstring>

#include "sockdispatch/dispatcher.h"

namespace {
int lifecycle_lines = 0;
bool saw_close_line = false;
}  // namespace

void srv_dbgprintf(const char* format, ...) {
    ++lifecycle_lines;
    if (std::strcmp(format, "Fileno %d not closed: %s\n") == 0) saw_close_line = true;
}

int main() {
    dispatcher d;
    d.close();  // -1: the trace line to the default, the outcome line here
    if (lifecycle_lines != 1 || !saw_close_line) {
        std::fprintf(stderr, "FAILED: the lifecycle line did not reach the host's own function\n");
        return 1;
    }
    return 0;
}
