// The command lines of the example programs: "--name value" pairs, each
// value a whole number, a number of seconds or a text, and "--name" flags.
#ifndef SOCKDISPATCH_EXAMPLES_OPTIONS_H
#define SOCKDISPATCH_EXAMPLES_OPTIONS_H

#include <vector>

#include "sockdispatch/host/event_loop.h"
#include "sockdispatch/host/timer.h"

namespace examples {

bool parse_long(const char* text, long low, long high, long& value);
bool parse_double(const char* text, double low, double high, double& value);

// One option: its name, where its value goes, and what it may be.
struct option {
    enum kind { integer, seconds, text, flag, texts };
    const char* name;
    kind type;
    // long*, sockdispatch::nanoseconds*, const char**, bool*, or for texts
    // (an option given several times) std::vector<const char*>*
    void* target;
    double low;
    double high;
    const char* help;
};

inline option integer_option(const char* name, long& target, long low, long high, const char* help) {
    return {name, option::integer, &target, static_cast<double>(low), static_cast<double>(high), help};
}
inline option seconds_option(const char* name, sockdispatch::nanoseconds& target, double high,
                             const char* help) {
    return {name, option::seconds, &target, 0, high, help};
}
inline option text_option(const char* name, const char*& target, const char* help) {
    return {name, option::text, &target, 0, 0, help};
}
inline option texts_option(const char* name, std::vector<const char*>& target, const char* help) {
    return {name, option::texts, &target, 0, 0, help};
}
inline option flag_option(const char* name, bool& target, const char* help) {
    return {name, option::flag, &target, 0, 0, help};
}

// Parses argv against the table; on anything else prints the usage with
// every option's help to stderr and returns false.
bool parse_options(int argc, char** argv, const char* program, const std::vector<option>& table);

// epoll, unless SOCKDISPATCH_ENGINE names another (how the example tests
// run every server on select too).
const char* default_engine_name();

// The options every server has.
struct server_options {
    const char* host = "127.0.0.1";
    long port = 0;
    long max_connections = 0;  // 0: what fits under the descriptor limit
    long workers = 1;          // 0: one per available CPU
    bool verbose = false;      // the module's lifecycle lines too
    // --unix: listen on this Unix socket in place of TCP.
    const char* unix_path = nullptr;
    const char* engine = default_engine_name();
};
std::vector<option> server_option_table(server_options& o);
// The engine a name stands for; false for any other name.
bool engine_named(const char* name, sockdispatch::engine& e);
// What --engine chose (serve() has refused any other name by then).
inline sockdispatch::engine loop_engine(const server_options& o) {
    sockdispatch::engine e = sockdispatch::engine::epoll;
    engine_named(o.engine, e);
    return e;
}

}  // namespace examples

#endif
