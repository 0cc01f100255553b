// A transport whose outcomes a test scripts. Each call takes the next
// scripted outcome; with none left it moves real bytes on the descriptor,
// and reads the end of stream as a proper goodbye.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "sockdispatch/host/transport.h"

namespace host_tests {

class scripted : public sockdispatch::transport {
public:
    using status = sockdispatch::transport_status;
    using result = sockdispatch::transport_result;

    std::deque<result> handshakes, reads, writes, shutdowns;
    bool handshake_blocks = false;  // the handshake never completes: every step wants to read
    bool shutdown_blocks = false;   // every shutdown wants to write
    std::string held;               // taken off the socket already: buffered_input
    std::string start_error;        // not empty: start fails, saying this
    int handshake_calls = 0;
    int read_calls = 0;
    int shutdown_calls = 0;
    std::size_t sent = 0;
    std::size_t sent_at_shutdown = 0;

    bool start(int fd, bool) override {
        fd_ = fd;
        error_ = start_error;
        return start_error.empty();
    }
    result handshake() override {
        ++handshake_calls;
        if (handshake_blocks) return {status::want_read, 0, 0};
        return next(handshakes).value_or(result{});
    }
    result read(char* buffer, std::size_t size) override {
        ++read_calls;
        if (auto r = next(reads)) return *r;
        if (!held.empty()) {
            const std::size_t n = std::min(size, held.size());
            held.copy(buffer, n);
            held.erase(0, n);
            return {status::done, n, 0};
        }
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n > 0) return {status::done, static_cast<std::size_t>(n), 0};
        if (n == 0) return {status::closed, 0, 0};
        return errno == EAGAIN ? result{status::want_read, 0, 0} : result{status::failed, 0, errno};
    }
    result write(const char* data, std::size_t size) override {
        if (auto r = next(writes)) return *r;
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            return {status::done, static_cast<std::size_t>(n), 0};
        }
        return errno == EAGAIN ? result{status::want_write, 0, 0} : result{status::failed, 0, errno};
    }
    result shutdown() override {
        ++shutdown_calls;
        sent_at_shutdown = sent;
        if (shutdown_blocks) return {status::want_write, 0, 0};
        return next(shutdowns).value_or(result{});
    }
    bool buffered_input() const override { return !held.empty(); }
    const std::string& error_text() const override { return error_; }

private:
    static std::optional<result> next(std::deque<result>& script) {
        if (script.empty()) return std::nullopt;
        const result r = script.front();
        script.pop_front();
        return r;
    }
    int fd_ = -1;
    std::string error_;
};

}  // namespace host_tests
