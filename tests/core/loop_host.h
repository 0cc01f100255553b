// A host class that records every hook call, with the flags the hook saw,
// into one journal shared by all hosts, so a test compares the whole order of
// calls across channels. Also: expected trace lines, and descriptors placed
// at chosen numbers so that keys and their order are fixed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

inline std::vector<std::string>& journal() {
    static std::vector<std::string> calls;
    return calls;
}

// The journal without the interest questions: only what the dispatch did.
inline std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& call : journal())
        if (call.find(" readable") == std::string::npos && call.find(" writable") == std::string::npos)
            out.push_back(call);
    return out;
}

struct host : dispatcher {
    explicit host(std::string n, bool wants_read = false, bool wants_write = false)
        : name(std::move(n)), wants_read(wants_read), wants_write(wants_write) {}

    std::string name;
    bool wants_read;
    bool wants_write;
    // Optional actions run inside the hook, after it was recorded.
    std::function<void()> on_readable, on_writable, on_connect, on_read, on_write, on_accept;

    bool readable() override {
        journal().push_back(name + " readable");
        run(on_readable);
        return wants_read;
    }
    bool writable() override {
        journal().push_back(name + " writable");
        run(on_writable);
        return wants_write;
    }
    void handle_connect() override { note("connect", on_connect); }
    void handle_read() override { note("read", on_read); }
    void handle_write() override { note("write", on_write); }
    void handle_accept() override { note("accept", on_accept); }
    void handle_close() override { note("close", nullptr); }
    void handle_error(int) override { note("error", nullptr); }

private:
    static void run(const std::function<void()>& action) {
        if (action) action();
    }
    void note(const char* hook, const std::function<void()>& action) {
        journal().push_back(name + " " + hook + " c=" + (connected ? "1" : "0") +
                            " wb=" + (write_blocked ? "1" : "0"));
        run(action);
    }
};

// Expected lines: the format as the module passes it and the text built here
// independently of printf.
namespace expect {

using capture::line;

inline line bell() { return capture::internal("\a"); }
inline line backspace() { return capture::internal("\b"); }
inline line r(int fd) { return capture::internal(" r %d", " r " + std::to_string(fd)); }
inline line w(int fd) { return capture::internal(" w %d", " w " + std::to_string(fd)); }
inline line calling(int bits) {
    return capture::internal("calling select() with %d FD's set\n",
                             "calling select() with " + std::to_string(bits) + " FD's set\n");
}
inline line selected(int result, int size) {
    return capture::internal(
        "select : %d, channels.size() %d\n",
        "select : " + std::to_string(result) + ", channels.size() " + std::to_string(size) + "\n");
}
inline line none_wanted() {
    return capture::internal("selecting() on no channels, should be shutting down %d FD's set\n",
                             "selecting() on no channels, should be shutting down 0 FD's set\n");
}
inline line map_empty() { return capture::internal("socket map is empty, should be shutting down\n"); }
inline line deleted() { return capture::dbg("Channel being deleted now\n"); }
inline line closing(int fd) {
    return capture::internal("closing channel #%d\n", "closing channel #" + std::to_string(fd) + "\n");
}
inline line closed_properly(int fd) {
    return capture::dbg("Fileno %d closed properly\n", "Fileno " + std::to_string(fd) + " closed properly\n");
}
inline line refused(int fd) {
    return capture::dbg(
        "dispatcher::add_channel: fd=%d is outside 0..%d, not registered\n",
        "dispatcher::add_channel: fd=" + std::to_string(fd) + " is outside 0..1023, not registered\n");
}
inline line not_open(int fd) {
    return capture::dbg("dispatcher::poll: fd=%d is registered but not open\n",
                        "dispatcher::poll: fd=" + std::to_string(fd) + " is registered but not open\n");
}

}  // namespace expect

class loop_test : public channel_test {
protected:
    void SetUp() override {
        channel_test::SetUp();
        journal().clear();
    }

    // Moves `fd` to the free number `target`.
    int at(int fd, int target) {
        EXPECT_EQ(::fcntl(target, F_GETFD), -1) << target << " is already open";
        EXPECT_EQ(::dup2(fd, target), target);
        ::close(fd);
        disown(fd);
        return own(target);
    }

    // One end of a new pair at `target`; the other end gets a byte when
    // `with_data`, so `target` reads as readable. Either way it is writable.
    int end_at(int target, bool with_data) {
        auto [mine, peer] = socket_pair();
        if (with_data) {
            EXPECT_EQ(::write(peer, "x", 1), 1);
        }
        return at(mine, target);
    }

    // A loopback listening socket at `target` with one connection pending.
    int listener_at(int target) {
        const int l = own(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(l, 4), 0);
        EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int client = own(::socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
        pollfd pending{l, POLLIN, 0};  // the handshake may still be finishing
        EXPECT_EQ(::poll(&pending, 1, 2000), 1);
        return at(l, target);
    }

    // One pass that cannot wait.
    static void pass() {
        timeval zero{0, 0};
        dispatcher::poll(&zero);
    }
    static int pass1() {
        timeval zero{0, 0};
        return dispatcher::loop1(&zero);
    }

    static std::vector<std::pair<int, dispatcher*>> entries() {
        return {dispatcher::channels.begin(), dispatcher::channels.end()};
    }
};
