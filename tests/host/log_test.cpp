// The layer's log sink: what a replaced sink receives, the default on
// stderr, and the listener's and the supervisor's messages reaching it.
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_test.h"
#include "stderr_capture.h"

namespace host_tests {
namespace {

struct recorded {
    std::vector<std::string> lines;
    static void sink(void* context, const char* line, std::size_t length) {
        static_cast<recorded*>(context)->lines.emplace_back(line, length);
    }
};

class log_sink_test : public host_test {
public:
    recorded seen;
    void SetUp() override {
        host_test::SetUp();
        set_log_sink(recorded::sink, &seen);
    }
    void TearDown() override {
        set_log_sink(nullptr);
        host_test::TearDown();
    }

    bool told(const std::string& line) const {
        for (const std::string& l : seen.lines)
            if (l == line) return true;
        return false;
    }

    std::unique_ptr<listener> open_listener() {
        auto l = std::make_unique<listener>(loop(), [this] { return std::make_unique<probe>(loop()); });
        std::string error;
        EXPECT_TRUE(l->open("127.0.0.1", 0, error)) << error;
        return l;
    }
    int client(int port) {
        const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(static_cast<unsigned short>(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
};

TEST_F(log_sink_test, a_replaced_sink_gets_each_message_as_one_line_without_its_newline) {
    const std::string long_text(2000, 'x');
    struct {
        const char* name;
        std::function<void()> say;
        std::string line;
    } cases[] = {
        {"formatted", [] { log_message("sockdispatch: worker %d (pid %d) %s", 2, 1234, "exited"); },
         "sockdispatch: worker 2 (pid 1234) exited"},
        {"its newline dropped", [] { log_message("sockdispatch: accept: %s\n", "Invalid argument"); },
         "sockdispatch: accept: Invalid argument"},
        {"only the last newline", [] { log_message("two\n\n"); }, "two\n"},
        {"cut at 1023 bytes", [&] { log_message("%s", long_text.c_str()); }, long_text.substr(0, 1023)},
        {"empty", [] { log_message("%s", ""); }, ""},
    };
    for (const auto& c : cases) {
        seen.lines.clear();
        errno = EBADF;
        stderr_capture err;
        c.say();
        EXPECT_EQ(err.take(), "") << c.name;
        EXPECT_EQ(errno, EBADF) << c.name << ": errno changed";
        ASSERT_EQ(seen.lines.size(), 1u) << c.name;
        EXPECT_EQ(seen.lines[0], c.line) << c.name;
    }
}

TEST_F(log_sink_test, the_default_sink_writes_the_line_and_a_newline_on_stderr) {
    set_log_sink(nullptr);
    stderr_capture err;
    log_message("sockdispatch: accept: %s", "Too many open files");
    log_message("second\n");
    EXPECT_EQ(err.take(), "sockdispatch: accept: Too many open files\nsecond\n");
    EXPECT_TRUE(seen.lines.empty());
}

// On a SOCK_SEQPACKET pair each write is one record, so a line that came in
// two writes, or cut, shows.
TEST_F(log_sink_test, the_default_sink_writes_a_line_of_any_length_whole_in_one_write) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(pair[0], STDERR_FILENO), STDERR_FILENO);
    for (const std::size_t length : {std::size_t{0}, std::size_t{40}, std::size_t{1023}, std::size_t{1024},
                                     std::size_t{1025}, std::size_t{3000}}) {
        const std::string line(length, 'y');
        stderr_log_sink(nullptr, line.c_str(), line.size());
        std::string record(4096, '\0');
        const ssize_t got = ::recv(pair[1], &record[0], record.size(), MSG_DONTWAIT);
        record.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        EXPECT_EQ(record.size(), length + 1);
        EXPECT_TRUE(record == line + "\n") << length << " bytes";
        EXPECT_LT(::recv(pair[1], &record[0], 1, MSG_DONTWAIT), 0) << length << " bytes: a second write";
    }
    ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
    for (const int fd : {saved, pair[0], pair[1]}) ::close(fd);
}

// A listening socket shut down for reading is no longer listening: select
// calls it readable and accept fails with EINVAL, an error the listener
// does not expect and reports.
TEST_F(log_sink_test, an_accept_error_goes_to_the_sink) {
    auto l = open_listener();
    ASSERT_EQ(::shutdown(l->fileno, SHUT_RD), 0);
    stderr_capture err;
    const bool said = pass_until([&] { return !seen.lines.empty(); }, 200);
    EXPECT_EQ(err.take(), "");
    ASSERT_TRUE(said);
    EXPECT_EQ(seen.lines[0], "sockdispatch: accept: " + std::string(std::strerror(EINVAL)));
}

// The spare descriptor sits just above the ones taken when the listener is
// made. With the limit at its number, closing it frees nothing below the
// limit: the listener is out of descriptors with no spare to free, and says
// so; it serves again once the limit is back.
TEST_F(log_sink_test, out_of_descriptors_with_no_spare_goes_to_the_sink) {
    // Valgrind keeps a descriptor limit of its own beside the process's, so
    // the limit set here does not bind accept the way it does natively.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
        GTEST_SKIP() << "under valgrind the descriptor limit is not the kernel's";
    const int spare = lowest_free();
    auto l = open_listener();
    client(l->port());
    ASSERT_TRUE(pass_until([&] { return l->stats().accepted == 1; }, 200));
    client(l->port());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const bool said = pass_until(
        [&] { return told("sockdispatch: accept: out of descriptors, and no spare one to free"); }, 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(said);
    EXPECT_EQ(l->stats().accepted, 1u);

    EXPECT_TRUE(pass_until([&] { return l->stats().accepted == 2; }, 200));
    l->close_connections();
}

TEST_F(log_sink_test, the_supervisors_messages_go_to_the_sink) {
    worker_options bad;
    bad.restart_delay_ms = 0;
    stderr_capture err;
    EXPECT_EQ(run_workers(bad, [](int) { return 0; }), 1);
    EXPECT_EQ(err.take(), "");
    ASSERT_EQ(seen.lines.size(), 1u);
    EXPECT_EQ(
        seen.lines[0],
        "sockdispatch: invalid worker options (count 1, restart delay 0..5000 ms, stable after 10000 ms, "
        "shutdown grace 10000 ms)");
}

}  // namespace
}  // namespace host_tests
