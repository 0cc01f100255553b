// sockdispatch: a single-threaded, select-based dispatcher for non-blocking
// stream sockets. A host derives from `dispatcher`, overrides the hooks it
// needs and runs `dispatcher::loop`.
//
// Limits, stated plainly:
//  - One thread. Nothing is locked; `channels` must not be touched from
//    another thread.
//  - The pass is not re-entrant. `poll`, `loop1`, `loop` and
//    `delete_closed_channels` called from a hook do nothing and return.
//  - Descriptors must lie in 0..1023 (the size of an fd_set); `add_channel`
//    refuses any other and `create_socket` fails with EMFILE above it,
//    unless `wide_keys` is on (below).
//  - Hooks add or replace channels only through `set_fileno`,
//    `create_socket` or `add_channel`. A hook that erases entries of
//    `channels` is survived, but one that also writes into the map directly
//    in the same call is not.
#ifndef SOCKDISPATCH_DISPATCHER_H
#define SOCKDISPATCH_DISPATCHER_H

#include <sys/socket.h>
#include <sys/time.h>

#include <map>

// One socket descriptor and the hooks through which its events reach the
// host. Nothing in the module owns a dispatcher: the host creates and
// destroys it, and keeps it alive while `channels` points to it (until the
// sweep after its `close`). Destroying one neither closes nor unregisters it.
class dispatcher {
public:
    // Hosts read these and the module writes them; a host sets them to give a
    // dispatcher its starting state. The host layer's connection also clears
    // `closed` in handle_close after recv's end of stream, when only the
    // peer's side has ended and queued output still has to go out: the sweep
    // then keeps the entry.
    int fileno = -1;             // descriptor of every socket call; the key under which it registers
    bool accepting = false;      // a listening socket: read readiness means a pending connection
    bool connected = false;      // the connection is established
    bool closed = false;         // finished: the next sweep takes the entry out of `channels`
    bool write_blocked = false;  // the last `send` did not hand over everything

    // Hooks, called by the module. The defaults ask for nothing and ignore
    // every event, so a bare dispatcher is inert.
    virtual bool readable();         // each pass: true asks for read readiness
    virtual bool writable();         // each pass, after readable: true asks for write readiness
    virtual void handle_connect();   // first event of a channel not yet connected (`connected` still false),
                                     // or inside `connect` when it completes at once (`connected` true)
    virtual void handle_read();      // read readiness of a channel that is not accepting
    virtual void handle_write();     // write readiness; `write_blocked` already false
    virtual void handle_close();     // end of stream (`closed` true, descriptor open), or a hard failure
                                     // after handle_error (the module's `close` follows: don't close here)
    virtual void handle_accept();    // read readiness of an accepting channel; `connected` already true
    virtual void handle_error(int);  // hard failure of send/recv, first; the call's result (-1), errno intact
    virtual ~dispatcher();

    // Registration.
    void add_channel();  // enter under `fileno`, replacing any entry there; refuses keys outside 0..1023
    void set_fileno(int fd, bool is_connected);  // store both, then add_channel; the blocking mode is kept

    // Socket set-up, on `fileno`. The system's results come back unchanged
    // except where noted; none of them prints or calls a hook on failure.
    // `accept` registers nothing and its descriptor is blocking: adopt it
    // with set_fileno, then set_blocking(false).
    bool create_socket(int family, int type,
                       int protocol);  // new non-blocking socket, registered; false on failure
    int set_blocking(bool blocking);   // clear (true) or set (false) O_NONBLOCK; F_SETFL's result
    int bind(const sockaddr* address, unsigned int length);  // ::bind
    int listen(unsigned int backlog);                        // sets `accepting`, then ::listen
    int accept(sockaddr* address, unsigned int* length);     // ::accept; the new descriptor is the caller's
    int connect(const sockaddr* address, unsigned int length);  // 0 made or under way, -1 failed (no hook)

    // Transfer and closing. A result of 0 is told apart by the flags:
    // `write_blocked` after send, `closed` after recv. A hard failure runs
    // handle_error, handle_close and close, then returns -1 with errno kept.
    // Flags 0 use write/read; any other flags the system's send/recv
    // (MSG_NOSIGNAL avoids SIGPIPE). Requests above INT_MAX are cut to it.
    int send(const char* data, unsigned int length, int flags);  // count written, 0 not yet, -1 failed
    int recv(char* buffer, unsigned int size, int flags);        // count read, 0 not yet or end, -1 failed
    void close();  // closes `fileno`, prints the outcome, sets `closed`; the entry stays until the sweep

    // Event entry points, called by the pass for a ready entry.
    void handle_read_event();   // accept, or connect-then-read, by `accepting` and `connected`
    void handle_write_event();  // connect if needed, clear `write_blocked`, then handle_write

    // The loop. The timeout goes to select unchanged (null waits without
    // limit) and is never restored: select leaves the time left in it, so
    // reset it before each call if you reuse it. `loop` hands the same one to
    // every pass, so after a timeout its passes no longer wait.
    static void poll(timeval* timeout);  // one pass: sweep, ask, select, dispatch
    static int loop1(timeval* timeout);  // one pass unless `channels` is empty; 1 if it ran, else 0
    static void loop(timeval* timeout);  // passes until `channels` is empty

    static void delete_closed_channels();  // the sweep: erase every entry whose dispatcher is closed
    static void dump_channels();           // "[3:5:12]" and a newline on std::cerr

    // Descriptor to dispatcher, walked in ascending key order. The pointers do
    // not own; an entry leaves only at a sweep or when another dispatcher is
    // entered under its key.
    static std::map<int, dispatcher*> channels;

    // Off by default. On, `add_channel` and `create_socket` also take
    // descriptors of 1024 and above, for a host that waits on `channels`
    // with a mechanism of its own. The select pass never asks, marks or
    // dispatches such an entry (only the sweep erases it once closed), and
    // nothing else of the pass, its trace or its hooks changes.
    static bool wide_keys;
};

#endif
