// Running under a service manager: listening sockets it opened and handed
// over (socket activation), and the notes it reads to learn that the service
// is up, reloading or stopping. Both follow the manager's environment
// protocol (LISTEN_PID, LISTEN_FDS, NOTIFY_SOCKET) and are written here in a
// few lines rather than linking its client library: no new dependency.
#ifndef SOCKDISPATCH_ACTIVATION_H
#define SOCKDISPATCH_ACTIVATION_H

#include <string>
#include <vector>

namespace sockdispatch {

// The first descriptor a starter hands over; the others follow it.
constexpr int first_handed_descriptor = 3;

// The listening sockets handed to this process: LISTEN_FDS of them from
// descriptor 3, when LISTEN_PID is this process's pid (a variable inherited
// from a parent that was handed them is not ours). LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES are unset once read, so that a child started later
// does not take them for its own, and each descriptor gets FD_CLOEXEC.
// True with none when nothing was handed over. False, with `error`, when the
// variables are malformed or a descriptor is not a listening stream socket
// (a datagram socket, a pipe, a connected socket): the descriptors stay open.
bool inherited_listeners(std::vector<int>& fds, std::string& error);

// Is `fd` a socket of type SOCK_STREAM that listens?
bool is_listening_stream(int fd);

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", lines joined by
// '\n') to the manager's datagram socket that NOTIFY_SOCKET names: a path,
// or "@name" in the abstract namespace. False when no manager asked for it
// (NOTIFY_SOCKET unset or empty) or the send failed; a service goes on
// either way. The variable stays set: a service sends several notes.
bool notify_service(const std::string& state);

}  // namespace sockdispatch

#endif
