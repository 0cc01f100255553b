// A protocol that records every callback, and helpers for the test's end
// of a socket. Nothing here needs the recording print functions.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sockdispatch/host.h"

namespace host_tests {

using namespace sockdispatch;
using namespace std::chrono_literals;

struct ended {
    close_reason reason;
    int error;
    bool operator==(const ended& o) const { return reason == o.reason && error == o.error; }
};
inline void PrintTo(const ended& e, std::ostream* os) { *os << to_string(e.reason) << "/" << e.error; }

// A protocol that records what it is told. By default it collects and
// consumes all input; the hooks replace that.
class probe : public connection {
public:
    using connection::connection;

    std::function<void(probe&)> opened, data, drained, peer_end;
    std::function<bool(probe&, close_reason)> timed_out;

    std::string received;
    std::vector<ended> ends;
    std::vector<close_reason> timeouts;
    int opens = 0;
    int connects = 0;
    int data_calls = 0;
    int drains = 0;
    int all_sent = 0;
    int peer_ends = 0;
    // The callbacks in order, one letter each: o(pen) d(ata) p(eer end) c(losed);
    // where to, for a test that looks after the loop has freed the probe.
    std::string* order_out = nullptr;
    // How often on_closed came while a callback of the same connection ran,
    // over all probes, so a test sees it after the loop freed them.
    static inline int closed_inside_a_callback = 0;
    // Where on_closed also records the end, for a test that looks after the
    // loop has freed the probe.
    std::vector<ended>* ends_out = nullptr;
    // Where on_closed also records what input() held then.
    std::string* input_out = nullptr;

protected:
    void on_open() override {
        inside in(*this);
        note('o');
        ++opens;
        if (opened) opened(*this);
    }
    void on_connected() override {
        inside in(*this);
        ++connects;
    }
    void on_data() override {
        inside in(*this);
        note('d');
        ++data_calls;
        if (data) {
            data(*this);
        } else {
            received.append(input());
            consume(input().size());
        }
    }
    void on_drained() override {
        inside in(*this);
        ++drains;
        if (drained) drained(*this);
    }
    void on_all_sent() override {
        inside in(*this);
        ++all_sent;
    }
    void on_peer_end() override {
        inside in(*this);
        note('p');
        ++peer_ends;
        if (peer_end) peer_end(*this);
    }
    bool on_timeout(close_reason kind) override {
        inside in(*this);
        timeouts.push_back(kind);
        return timed_out ? timed_out(*this, kind) : false;
    }
    void on_closed(close_reason reason, int error) override {
        if (callbacks_ != 0) ++closed_inside_a_callback;
        note('c');
        if (input_out != nullptr) *input_out = std::string(input());
        ends.push_back({reason, error});
        if (ends_out != nullptr) ends_out->push_back({reason, error});
    }

private:
    void note(char callback) {
        if (order_out != nullptr) *order_out += callback;
    }
    struct inside {
        explicit inside(probe& p) : p_(p) { ++p_.callbacks_; }
        ~inside() { --p_.callbacks_; }
        probe& p_;
    };
    int callbacks_ = 0;
};

// n bytes that show where a byte went missing or came twice.
inline std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Sends back what fits in the output queue and consumes only that.
inline void echo(probe& p) {
    const std::string_view in = p.input();
    const std::size_t n = in.size() < p.output_room() ? in.size() : p.output_room();
    if (n != 0 && p.write(in.data(), n)) p.consume(n);
}

struct peer_read {
    std::string bytes;
    bool eof = false;
    int error = 0;  // errno of a failed read
};

// Everything the non-blocking `fd` has for us now.
inline peer_read read_available(int fd) {
    peer_read r;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            r.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) r.eof = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) r.error = errno;
        return r;
    }
}

inline void set_send_buffer(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

inline void set_receive_buffer(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Closing with SO_LINGER 0 makes the kernel reset the connection.
inline void close_with_reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace host_tests
