/*
 * Takes over listening sockets left open for this process and reports state strings to a service
 * manager. inherited_listeners reads LISTEN_PID and LISTEN_FDS, then checks the descriptors
 * counted up from first_handed_descriptor; notify_service sends one datagram to the socket
 * NOTIFY_SOCKET names. The environment is the shared state: the first inherited_listeners call
 * removes the LISTEN_ variables, so a second finds none and returns true with an empty list.
 */
#include "sockdispatch/host/activation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>

namespace sockdispatch {

namespace {

// A whole decimal number in 1..high, nothing else.
bool parse_count(const char* text, long high, long& value) {
    // strtol itself would accept a leading blank or sign, as in " 5" or "+5".
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // On overflow strtol returns LONG_MAX, which passes the range test when high is LONG_MAX, so
    // errno decides.
    if (errno != 0 || *end != '\0' || v < 1 || v > high) return false;
    value = v;
    return true;
}

void forget_handed_variables() {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
}

}  // namespace

bool is_listening_stream(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    int listening = 0;
    // getsockopt overwrote length with the size it stored, so it is set anew.
    length = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// True with an empty list means nothing was handed to this process; false comes with error set and
// the list empty.
bool inherited_listeners(std::vector<int>& fds, std::string& error) {
    fds.clear();
    const char* pid_text = ::getenv("LISTEN_PID");
    const char* count_text = ::getenv("LISTEN_FDS");
    if (pid_text == nullptr || count_text == nullptr) {
        forget_handed_variables();
        return true;
    }
    long pid = 0;
    long count = 0;
    const bool pid_ok = parse_count(pid_text, LONG_MAX, pid);
    // select watches descriptors below FD_SETSIZE only.
    const bool count_ok = parse_count(count_text, FD_SETSIZE - first_handed_descriptor, count);
    // Copied before the variables are removed, since getenv's pointer need not outlive unsetenv.
    const std::string count_copy = count_text;
    forget_handed_variables();
    if (!pid_ok) {
        error = "LISTEN_PID is not a process id";
        return false;
    }
    if (pid != static_cast<long>(::getpid())) return true;  // meant for another process
    // Tested only after the process id matched: a bad count meant for another process is no error
    // here.
    if (!count_ok) {
        error = "LISTEN_FDS is not a count of descriptors: " + count_copy;
        return false;
    }
    for (int fd = first_handed_descriptor; fd < first_handed_descriptor + count; ++fd) {
        if (!is_listening_stream(fd)) {
            error = "descriptor " + std::to_string(fd) + " handed over (LISTEN_FDS=" + count_copy +
                    ") is not a listening stream socket";
            fds.clear();
            return false;
        }
        // F_SETFD replaces the whole flag set, so the old flags are read first and kept.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
            error = "fcntl on handed descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
            fds.clear();
            return false;
        }
        fds.push_back(fd);
    }
    return true;
}

bool notify_service(const std::string& state) {
    const char* name = ::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    const bool abstract = name[0] == '@';
    // A path needs its terminating zero inside sun_path; an abstract name has none.
    const std::size_t room = abstract ? sizeof address.sun_path : sizeof address.sun_path - 1;
    if (length > room || (name[0] != '/' && !abstract)) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(address.sun_path, name, length);
    if (abstract) address.sun_path[0] = '\0';  // abstract: no terminating zero counts
    // "@abc" counts 4 bytes after the offset, "/abc" counts 5 with its zero.
    const socklen_t size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    // close may change errno, and the caller reads sendto's reason from it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace sockdispatch
