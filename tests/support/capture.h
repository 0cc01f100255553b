// Test double for the host's two print functions: every call is recorded with
// its format string and the formatted text, so tests compare whole sequences.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace capture {

enum class sink { dbg, internal };

struct line {
    sink to;
    std::string format;
    std::string text;

    bool operator==(const line& other) const {
        return to == other.to && format == other.format && text == other.text;
    }
};

std::vector<line>& lines();
void clear();

// A host's print functions may change errno, as stdio's do (ENOTTY is a
// common trace). With a value other than 0, every recorded call leaves errno
// set to it, which shows code that relies on errno surviving a print.
void clobber_errno(int value);

// Lets GoogleTest show control bytes and newlines readably.
void PrintTo(const line& l, std::ostream* os);

// The formatted texts alone, in order.
std::vector<std::string> texts();
// Only the lines that went to one function.
std::vector<std::string> texts(sink to);

// Shorthands for expected sequences.
line dbg(const std::string& format, const std::string& text);
line internal(const std::string& format, const std::string& text);
inline line dbg(const std::string& same) { return dbg(same, same); }
inline line internal(const std::string& same) { return internal(same, same); }

}  // namespace capture
