/*
 * Parses a command line by table: parse_options finds the entry for a name, and parse_one checks
 * the text and writes the value through the entry's untyped pointer. The kind alone decides the
 * cast, so it must match the target's real type. The first bad argument prints the usage and
 * stops, with values stored before it left in place. server_option_table builds the entries for a
 * server, whose engine name engine_named later turns into a value.
 */
#include "common/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace examples {

bool parse_long(const char* text, long low, long high, long& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it, so an old error would make a good
    // number fail.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // For "80x" end stops at the x; for text without digits it stays at the start. Both are
    // refused, and value keeps what it held.
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    value = v;
    return true;
}

bool parse_double(const char* text, double low, double high, double& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v >= low && v <= high)) return false;
    value = v;
    return true;
}

namespace {

bool parse_one(const option& o, const char* value) {
    switch (o.type) {
        case option::integer:
            // The bounds are stored as double, which is exact for whole numbers up to 2^53, so a
            // range such as 0 to 65535 comes back unchanged.
            return parse_long(value, static_cast<long>(o.low), static_cast<long>(o.high),
                              *static_cast<long*>(o.target));
        case option::seconds: {
            // 0.25 becomes 250000000 nanoseconds. Rounding keeps a product that lands just under a
            // whole number from losing one.
            double s = 0;
            if (!parse_double(value, o.low, o.high, s)) return false;
            *static_cast<sockdispatch::nanoseconds*>(o.target) =
                sockdispatch::nanoseconds(static_cast<long long>(std::llround(s * 1e9)));
            return true;
        }
        case option::text:
            if (value == nullptr) return false;
            *static_cast<const char**>(o.target) = value;
            return true;
        // value is ignored here: it may be null or already the next option.
        case option::flag:
            *static_cast<bool*>(o.target) = true;
            return true;
        case option::texts:
            if (value == nullptr) return false;
            static_cast<std::vector<const char*>*>(o.target)->push_back(value);
            return true;
    }
    return false;
}

const char* placeholder(const option& o) {
    switch (o.type) {
        case option::integer:
            return "N";
        case option::seconds:
            return "SECONDS";
        case option::text:
        case option::texts:
            return "VALUE";
        case option::flag:
            return nullptr;
    }
    return "VALUE";
}

void usage(const char* program, const std::vector<option>& table) {
    std::fprintf(stderr, "usage: %s", program);
    for (const option& o : table) {
        if (o.type == option::flag) {
            std::fprintf(stderr, " [--%s]", o.name);
        } else {
            std::fprintf(stderr, " [--%s %s]", o.name, placeholder(o));
        }
    }
    std::fprintf(stderr, "\n");
    for (const option& o : table) std::fprintf(stderr, "  --%-18s %s\n", o.name, o.help);
}

}  // namespace

bool parse_options(int argc, char** argv, const char* program, const std::vector<option>& table) {
    for (int i = 1; i < argc; ++i) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        const option* found = nullptr;
        if (std::strncmp(argv[i], "--", 2) == 0) {
            for (const option& o : table) {
                if (std::strcmp(argv[i] + 2, o.name) == 0) found = &o;
            }
        }
        if (found == nullptr || !parse_one(*found, value)) {
            usage(program, table);
            return false;
        }
        // In `--port 8080 --verbose --bind ::1` the port takes index 1 and skips 2, the flag at 3
        // skips nothing, and bind is found at 4.
        if (found->type != option::flag) ++i;
    }
    return true;
}

// The name is not checked here; serve() refuses a wrong one through engine_named. The result may
// point into the environment, not to a copy.
const char* default_engine_name() {
    const char* e = std::getenv("SOCKDISPATCH_ENGINE");
    return e != nullptr && *e != '\0' ? e : "epoll";
}

// For an unknown name e is left alone, which loop_engine relies on to fall back to epoll.
bool engine_named(const char* name, sockdispatch::engine& e) {
    if (std::strcmp(name, "epoll") == 0) {
        e = sockdispatch::engine::epoll;
    } else if (std::strcmp(name, "select") == 0) {
        e = sockdispatch::engine::select;
    } else {
        return false;
    }
    return true;
}

// The entries keep the addresses of o's members, so o must stay alive and in place until parsing
// is done. An option not given leaves its member at the default.
std::vector<option> server_option_table(server_options& o) {
    return {
        integer_option("port", o.port, 0, 65535, "port to listen on (0: the system picks one)"),
        text_option("bind", o.host,
                    "IPv4 or IPv6 address, or a name, to listen on (default 127.0.0.1); a name "
                    "(localhost) listens on every address it resolves to"),
        integer_option("max-connections", o.max_connections, 0, 1000000,
                       "connections held at once; at the cap an idle one makes room "
                       "(default 0: what fits under the descriptor limit)"),
        integer_option("workers", o.workers, 0, 256,
                       "processes sharing the port (0: one per CPU; default 1)"),
        flag_option("verbose", o.verbose,
                    "also print the module's lifecycle lines, two or three per connection "
                    "(SOCKDISPATCH_TRACE=1: those and a trace line per pass)"),
        text_option("unix", o.unix_path,
                    "listen on this Unix socket path instead of TCP (@NAME: a name in the abstract "
                    "namespace, no file); "
                    "a stale socket there is replaced; one process only, not with --workers"),
        text_option("engine", o.engine,
                    "how the loop waits: epoll (default, or $SOCKDISPATCH_ENGINE; the cap is the "
                    "descriptor limit less a reserve) or select (descriptors below 1024 only)"),
    };
}

}  // namespace examples
