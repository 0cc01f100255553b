// Socket activation and readiness notes, with real descriptors. The handed
// sockets must sit at 3 and up, which the test process holds already, so
// each case runs in a forked child that moves them there and writes what it
// found to a pipe.
#include "sockdispatch/host/activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sockdispatch::inherited_listeners;
using sockdispatch::notify_service;

// Leaves the port at zero, so the kernel picks a free loopback port and runs side by side do not
// collide. A failed bind or listen gives -1, which the test asserts against before using the
// descriptor.
int listening_tcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

int listening_unix() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sa_family_t family = AF_UNIX;  // autobind: a fresh abstract name
    // Passing a length that covers the family alone is what asks Linux for the autobind; a longer
    // length would make the bytes after the family part of the name.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&family), sizeof family) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// Whose process id goes into LISTEN_PID: the child's, its parent's, or, for none, no variable is
// set at all.
enum class pid_is { own, other, none };

// In a child: `fds` moved to 3.., the variables set, inherited_listeners
// called. "ok N CLOEXEC-COUNT LEFT" or "error TEXT LEFT", LEFT being how many
// of the three variables were still set afterwards.
std::string handed_over(const std::vector<int>& fds, pid_is pid, const char* count) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // Empties the stdio buffers before the fork, so the child holds no copy of pending output that
    // could be written twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        // The report descriptor goes to 100 or above, out of reach of both the dup2 calls onto 3
        // and up and the loop that closes everything below 100.
        const int report = ::fcntl(out[1], F_DUPFD_CLOEXEC, 100);
        std::vector<int> high;
        // Copies every source out of the way first. With sources at 4 and 3, moving 4 onto 3
        // directly would destroy the second source before its turn.
        for (const int fd : fds) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 200));
        // dup2 leaves close-on-exec off on the new descriptor, so any flag counted later was set
        // by inherited_listeners.
        for (std::size_t i = 0; i < high.size(); ++i)
            if (::dup2(high[i], 3 + static_cast<int>(i)) < 0) _exit(3);
        // Above the handed ones, nothing the test process held stays open.
        for (int fd = 3 + static_cast<int>(high.size()); fd < 100; ++fd) ::close(fd);
        if (pid != pid_is::none) {
            // Both calls run in the child: getpid is the process that will call
            // inherited_listeners, getppid the test process, a real id that is not the caller's.
            const std::string text = std::to_string(pid == pid_is::own ? ::getpid() : ::getppid());
            ::setenv("LISTEN_PID", text.c_str(), 1);
            ::setenv("LISTEN_FDS", count, 1);
            ::setenv("LISTEN_FDNAMES", "http", 1);
        }
        std::vector<int> got;
        std::string error;
        const bool ok = inherited_listeners(got, error);
        int cloexec = 0;
        for (const int fd : got) cloexec += (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        const int left = (::getenv("LISTEN_PID") != nullptr) + (::getenv("LISTEN_FDS") != nullptr) +
                         (::getenv("LISTEN_FDNAMES") != nullptr);
        std::string line =
            ok ? "ok " + std::to_string(got.size()) + " " + std::to_string(cloexec) : "error " + error;
        line += " " + std::to_string(left);
        // _exit skips the exit handlers and stdio flushing inherited from the test process. Codes
        // 3 (a failed move) and 4 (a short write) reach the parent through waitpid.
        _exit(::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    // Reads until end of file, which comes once the child has exited; that needs the parent's own
    // write end closed first, or read would block for good.
    for (int reads = 0; reads < 100; ++reads) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Appended to the text, so a child that failed or crashed cannot match an expected string.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += " (child status " + std::to_string(status) + ")";
    return text;
}

TEST(socket_activation, takes_listening_stream_sockets_meant_for_this_process_only) {
    const int tcp = listening_tcp();
    const int local = listening_unix();
    // A connected pair has the stream type but never listened, so it tests the listening check
    // apart from the type check.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(local, 0);

    // "ok 2 2 0" reads as two sockets taken, both close-on-exec, no variable left. Errors also end
    // in 0, so the variables must be cleared on failure too. Descriptor 4 is the second one
    // handed, 3 + 1; where only one was handed, the child has closed 4.
    const struct {
        const char* what;
        std::vector<int> fds;
        pid_is pid;
        const char* count;
        std::string expected;
    } cases[] = {
        {"a TCP and a Unix listener", {tcp, local}, pid_is::own, "2", "ok 2 2 0"},
        {"nothing handed over", {tcp}, pid_is::none, "1", "ok 0 0 0"},
        {"meant for another process", {tcp}, pid_is::other, "1", "ok 0 0 0"},
        {"a connected socket",
         {tcp, pair[0]},
         pid_is::own,
         "2",
         "error descriptor 4 handed over (LISTEN_FDS=2) is not a listening stream socket 0"},
        {"a datagram socket",
         {datagram},
         pid_is::own,
         "1",
         "error descriptor 3 handed over (LISTEN_FDS=1) is not a listening stream socket 0"},
        {"a pipe",
         {pipe_fds[0]},
         pid_is::own,
         "1",
         "error descriptor 3 handed over (LISTEN_FDS=1) is not a listening stream socket 0"},
        {"more than were handed",
         {tcp},
         pid_is::own,
         "2",
         "error descriptor 4 handed over (LISTEN_FDS=2) is not a listening stream socket 0"},
        {"a count that is no number",
         {tcp},
         pid_is::own,
         "1x",
         "error LISTEN_FDS is not a count of descriptors: 1x 0"},
        {"a count of none", {tcp}, pid_is::own, "0", "error LISTEN_FDS is not a count of descriptors: 0 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(handed_over(c.fds, c.pid, c.count), c.expected) << c.what;
    for (const int fd : {tcp, local, pair[0], pair[1], datagram, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// The note arrives whole at a path and at an abstract name; with no manager
// asking, or one gone, the service is told it was not sent.
TEST(service_notes, reach_the_managers_socket_by_path_and_abstract_name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string directory = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdnotify-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(&directory[0]), nullptr);
    const std::string path = directory + "/notify";
    const std::string abstract = "@sockdispatch-test-notify-" + std::to_string(::getpid());
    // An abstract name needs no terminating zero: it may fill sun_path.
    std::string longest = abstract + "-longest-";
    longest.resize(sizeof(sockaddr_un::sun_path), 'x');
    for (const std::string& name : {path, abstract, longest}) {
        const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(manager, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        // Counts exactly the bytes of the name. In an abstract name trailing zeros are
        // significant, so binding with the full structure size would create a different name.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(::bind(manager, reinterpret_cast<const sockaddr*>(&address), length), 0) << name;
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(notify_service("READY=1")) << name;
        EXPECT_TRUE(notify_service("RELOADING=1\nMONOTONIC_USEC=1")) << name;
        char got[64] = {};
        // Each recv returns one datagram, so the notes stay apart: 7 bytes, then 11 + 1 + 16 = 28.
        // MSG_DONTWAIT makes a missing note fail the test instead of hanging it.
        EXPECT_EQ(::recv(manager, got, sizeof got, MSG_DONTWAIT), 7) << name;
        EXPECT_STREQ(got, "READY=1");
        std::memset(got, 0, sizeof got);
        EXPECT_EQ(::recv(manager, got, sizeof got, MSG_DONTWAIT), 28) << name;
        EXPECT_STREQ(got, "RELOADING=1\nMONOTONIC_USEC=1");
        EXPECT_NE(::getenv("NOTIFY_SOCKET"), nullptr) << "a later note needs it";
        ::close(manager);
        // The path's socket file still exists here while the abstract name vanished with the
        // close; both must give false.
        EXPECT_FALSE(notify_service("STOPPING=1")) << name << ": sent to a manager that is gone";
    }
    ::unlink(path.c_str());
    ::rmdir(directory.c_str());
    // One byte more than sun_path holds, the nearest length that must be refused.
    const std::string too_long = longest + "x";
    for (const std::string& value : {std::string(), std::string("relative/name"), too_long}) {
        ::setenv("NOTIFY_SOCKET", value.c_str(), 1);
        EXPECT_FALSE(notify_service("READY=1")) << "[" << value << "]";
    }
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(notify_service("READY=1"));
}

}  // namespace
