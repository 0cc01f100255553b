// Default srv_internal_dbgprintf for a host that brings none: the per-pass
// trace goes to stderr only when SOCKDISPATCH_TRACE is set to a value other
// than 0, rendered as one readable line per pass ("pass: r 3 w 5"). The
// default srv_dbgprintf is in its own file, so either can be replaced alone.
#include "sockdispatch/diagnostics.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// -1 until the first trace call reads the environment; then 0 or 1, so a
// quiet host pays one predictable branch per call.
int trace_state = -1;

bool read_trace_setting() {
    const char* value = std::getenv("SOCKDISPATCH_TRACE");
    trace_state = value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 ? 1 : 0;
    return trace_state == 1;
}

// One pass's interest line, gathered so that it reaches the terminal whole.
// 1024 descriptors asked both ways fit: " r 1023" is 7 bytes.
class pass_line {
public:
    void open() {
        used_ = 0;
        append("pass:");
        open_ = true;
    }
    bool is_open() const { return open_; }
    void append_formatted(const char* format, va_list args) {
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
        if (n > 0)
            used_ += static_cast<std::size_t>(n) < sizeof text_ - used_ ? static_cast<std::size_t>(n)
                                                                        : sizeof text_ - 1 - used_;
    }
    void close_and_write() {
        append("\n");
        write_all(text_, used_);
        open_ = false;
    }

private:
    void append(const char* s) {
        const std::size_t n = std::strlen(s);
        const std::size_t room = sizeof text_ - 1 - used_;
        const std::size_t take = n < room ? n : room;
        std::memcpy(text_ + used_, s, take);
        used_ += take;
        text_[used_] = '\0';
    }
    static void write_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(STDERR_FILENO, p, n);
            if (w <= 0) return;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    char text_[2 * 1024 * 8 + 64] = {};
    std::size_t used_ = 0;
    bool open_ = false;
};

pass_line line;

void print_to_stderr(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

// Only the fragments, which end in no newline, join the pass line. A whole
// line goes out at once: one that a hook prints while the pass asks it, and
// every line after a hook threw out of the pass and left the bracket open.
bool ends_a_line(const char* format) {
    const std::size_t n = std::strlen(format);
    return n > 0 && format[n - 1] == '\n';
}

}  // namespace

void srv_internal_dbgprintf(const char* format, ...) {
    if (trace_state == 0) return;
    if (trace_state < 0 && !read_trace_setting()) return;
    if (format[0] == '\a' && format[1] == '\0') {
        line.open();
        return;
    }
    if (format[0] == '\b' && format[1] == '\0') {
        if (line.is_open()) line.close_and_write();
        return;
    }
    va_list args;
    va_start(args, format);
    if (line.is_open() && !ends_a_line(format)) {
        line.append_formatted(format, args);
    } else {
        print_to_stderr(format, args);
    }
    va_end(args);
}
