// A listening TCP or Unix-domain socket that accepts a bounded batch per readiness and
// hands each connection to a protocol object the host's factory makes. It
// keeps a spare descriptor for running out of them (a listener with a
// pending connection stays readable, so it must take the connection somehow
// or every pass returns at once), drops descriptors the loop's engine could
// never watch (select's, from 1024), and keeps the descriptors the loop's
// connections hold (its own, those of other listeners, and the ones
// connected out: the loop's descriptor budget) within `max_connections`.
//
// A newcomer is taken only while the budget has room for it and for what a
// newcomer has been seen to open with it: the most descriptors one took
// between its factory and the end of its adopt (its own, plus what the
// factory or on_open connected). So a relay that connects out in on_open
// reserves two per client by itself, and the outgoing connections of the
// clients already taken always open. A protocol that connects out later (after
// a transport's handshake, say) is counted but not reserved for.
//
// At the cap the default makes room: the newcomer evicts one of this
// listener's connections (a relay closes its partner with it, at once in
// on_closed, and so frees both), the connection
// marked idle (or whose output has stalled) that has been quiet longest,
// else the quietest one marked partial, else the quietest one opened a
// moment ago and not read yet (the connection::eviction_class and
// just_opened rules); only when every connection is busy is the newcomer
// refused, closed at once rather than left in the backlog.
// So a crowd of idle or slow connections cannot lock new clients out.
//
// Its sockets and the connections it accepts are close-on-exec: a program
// the host starts holds none of them open past the host's close.
#ifndef SOCKDISPATCH_LISTENER_H
#define SOCKDISPATCH_LISTENER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sockdispatch/dispatcher.h"
#include "sockdispatch/host/address.h"
#include "sockdispatch/host/connection.h"
#include "sockdispatch/host/event_loop.h"

namespace sockdispatch {

enum class at_capacity { evict, refuse };

// A graceful stop (listener::drain).
struct drain_options {
    // How long a connection between messages must have been quiet before it
    // is closed: a request already on its way is answered, not reset.
    nanoseconds quiet{std::chrono::milliseconds(500)};
    // Then whatever is left is closed at once.
    nanoseconds timeout{std::chrono::seconds(30)};
};

struct listener_options {
    int backlog = SOMAXCONN;
    bool reuse_port = false;  // SO_REUSEPORT: several processes on one port
    // Descriptors of the loop's connections, accepted and outgoing; 0: what
    // fits under the descriptor limit.
    std::size_t max_connections = 0;
    at_capacity policy = at_capacity::evict;
    int accepts_per_event = 64;  // empties a burst without starving the other channels
    // A batch stops early, though never before its first accept, once this
    // many of the loop's connections are in their transport's handshake
    // (0: never). A TLS handshake holds tens of KB in hundreds of heap
    // blocks until it ends: begun for every waiting client at once, they
    // crowd the core's cache and the allocator and each goes slower. The
    // kernel's queue keeps the others meanwhile; a drain takes them all.
    std::size_t max_handshakes = 4;
    // Looks a name up for open; empty: the system's resolver (resolve_address,
    // passive). A seam for answers the machine does not give.
    std::function<resolved(const std::string& host, int port)> resolver;
};

// Its newcomers, and how its connections ended (closed[close_reason]);
// each counts in its loop's counters too.
using listener_stats = connection_counters;

// The descriptor cap that fits under the descriptor limit (RLIMIT_NOFILE,
// and the engine's `ceiling`: select's 1024, or none under epoll), leaving
// `reserve` descriptors for everything else.
std::size_t default_max_connections(std::size_t reserve = 16, std::size_t ceiling = FD_SETSIZE);

class listener : public dispatcher {
public:
    // Makes the protocol object for a new connection; the listener then
    // adopts the descriptor (non-blocking, registered) and the loop owns it.
    // Returning null refuses the connection.
    using factory = std::function<std::unique_ptr<connection>()>;

    listener(event_loop& loop, factory make, const listener_options& options = {});
    ~listener() override;
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Socket, options, bind and listen on a numeric address (port 0: the
    // system picks one), or on every address a name resolves to ("localhost":
    // 127.0.0.1 and ::1), all on one port and feeding the one factory and
    // cap. A name is resolved here, synchronously, so the call may block
    // briefly: it is set-up work, before the loop runs. An address the
    // machine cannot bind (no such family, say) is skipped while another
    // works. With port 0 the one the system picks for the first address may
    // be taken on another: then the open tries a few new picks before it
    // fails. On failure nothing stays registered and `error` says why.
    bool open(const char* host, int port, std::string& error);
    // The addresses listened on: 1 for a numeric address, more for a name.
    std::size_t sockets() const;
    // The endpoint of each, the first as endpoint() gives it.
    std::vector<std::string> endpoints() const;
    // The same on a Unix-domain socket: a path, or "@name" for a name in the
    // abstract namespace (no file). Something already at the path is removed
    // only if it is a socket that no server answers on (one a server left
    // behind when it died); a live server's socket, or anything that is not
    // a socket (a symbolic link included), is left as it is and the open
    // fails. The file made here is removed by stop_listening and the
    // destructor, unless another has taken its place meanwhile. Its mode is
    // what the umask leaves.
    bool open_unix(const std::string& path, std::string& error);
    // Listens on sockets opened elsewhere: the ones a service manager or a
    // parent process handed over (inherited_listeners, activation.h). The
    // first is this listener's own, the others accept into it too. Each must
    // be a listening stream socket below the loop's descriptor_ceiling (1024
    // under select); each is made non-blocking and is the listener's from
    // then on. On failure nothing is registered, the descriptors stay the
    // caller's and `error` says why.
    bool adopt(const std::vector<int>& fds, std::string& error);
    int port() const;  // -1 for a Unix socket, or while not listening
    // "127.0.0.1:7007", "[::1]:7007", "unix:PATH" or "@name"; "?" while not listening.
    std::string endpoint() const;
    // Stops accepting (the connections stay), and removes the socket file.
    void stop_listening();
    // Closes every connection this listener accepted that is still open.
    void close_connections();

    // A graceful stop's first step: accepts what the kernel has queued
    // already (those clients connected before the stop), stops listening and
    // has every connection drain (connection::drain).
    void begin_drain(nanoseconds quiet);
    bool draining() const { return draining_; }
    // The whole graceful stop, between two runs of the loop (the first ended
    // by a stop request): begin_drain, then runs the loop until every
    // connection of this listener has ended, the timeout has passed or
    // another stop request came, and closes what is left. Returns how many
    // were left to close so.
    std::size_t drain(const drain_options& options = {});

    std::size_t connections() const { return live_.size(); }  // this listener's
    // What a newcomer needs of the budget: 1, or more once one opened more.
    std::size_t newcomer_cost() const { return cost_; }
    std::size_t max_connections() const { return max_connections_; }
    const listener_stats& stats() const { return stats_; }

    bool readable() override { return !closed; }
    void handle_accept() override;

private:
    class extra_socket;
    bool open_sockets(const char* host, int port, std::string& error);
    bool open_addresses(const resolved& found, const char* host, int port, std::string& error);
    static constexpr int port_picks = 8;
    bool open_one(const sockaddr_storage& address, socklen_t length, const char* host, int port, bool v6only,
                  std::string& error);
    void renew_sockets();
    // False once the kernel had no more (or failed); true after a full batch,
    // or one stopped at max_handshakes (unless `whole_batch`).
    bool accept_from(dispatcher& socket, bool whole_batch = false);
    void close_extras();

    static void connection_ended(void* self, connection& c);
    void forget(connection& c);
    const end_watcher* watcher() const { return &watcher_; }
    void take(int fd);
    void count(unsigned long connection_counters::*which);
    bool shed_one(int fd);
    bool has_room() const;
    bool make_room();
    void remove_socket_file();

    event_loop& loop_;
    factory make_;
    listener_options options_;
    std::size_t max_connections_;
    std::size_t cost_ = 1;
    std::vector<connection*> live_;
    end_watcher watcher_{connection_ended, this};  // each connection keeps a pointer to it
    bool draining_ = false;
    bool stop_when_empty_ = false;  // drain's run: the last end stops it
    listener_stats stats_;
    int spare_ = -1;
    // The socket file open_unix bound, to be removed while it is still that inode.
    std::string socket_file_;
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    // A name's other addresses: a socket each, accepting into this listener.
    std::vector<std::unique_ptr<extra_socket>> extras_;
};

}  // namespace sockdispatch

#endif
