/*
 * Stands in for the host's two print functions, so the code under test prints into memory. Both
 * variadic entry points hand their arguments to one recorder, which formats them and appends to a
 * single list shared by the whole process. Tests clear that list, run the code, then compare it
 * whole or as bare texts. Nothing here locks the list.
 */
#include "capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ostream>

#include "sockdispatch/diagnostics.h"

namespace capture {

std::vector<line>& lines() {
    static std::vector<line> recorded;
    return recorded;
}

void clear() { lines().clear(); }

namespace {
int errno_after_print = 0;
}

// Stays in force until set again; clear() empties the recorded lines and leaves this value alone.
void clobber_errno(int value) { errno_after_print = value; }

std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text);
    return out;
}

std::vector<std::string> texts(sink to) {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (l.to == to) out.push_back(l.text);
    return out;
}

line dbg(const std::string& format, const std::string& text) { return {sink::dbg, format, text}; }
line internal(const std::string& format, const std::string& text) { return {sink::internal, format, text}; }

namespace {
void record(sink to, const char* format, va_list args) {
    char buffer[4096];
    // Text beyond 4095 characters is cut off to fit the buffer and its terminator.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    lines().push_back({to, format, buffer});
    // Must come last, since the formatting and the allocation above may change errno themselves.
    if (errno_after_print != 0) errno = errno_after_print;
}
}  // namespace

}  // namespace capture

void srv_dbgprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    capture::record(capture::sink::dbg, format, args);
    va_end(args);
}

void srv_internal_dbgprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    capture::record(capture::sink::internal, format, args);
    va_end(args);
}

namespace capture {

void PrintTo(const line& l, std::ostream* os) {
    *os << (l.to == sink::dbg ? "dbg(" : "internal(");
    // Iterates over addresses so that the end of the loop can tell which of the two strings it
    // just wrote.
    for (const std::string* s : {&l.format, &l.text}) {
        *os << '"';
        for (char c : *s) {
            if (c == '\n')
                *os << "\\n";
            else if (c == '\a')
                *os << "\\a";
            else if (c == '\b')
                *os << "\\b";
            else
                *os << c;
        }
        *os << (s == &l.format ? "\", " : "\")");
    }
}

}  // namespace capture
