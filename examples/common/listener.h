// A listening TCP channel. Each connection it accepts goes to a callback
// that adopts the descriptor.
#ifndef SOCKDISPATCH_EXAMPLES_LISTENER_H
#define SOCKDISPATCH_EXAMPLES_LISTENER_H

#include <functional>
#include <string>

#include "sockdispatch/dispatcher.h"

namespace examples {

class listener : public dispatcher {
public:
    // Receives each accepted descriptor, still blocking and not registered.
    using adopt_fn = std::function<void(int fd)>;

    explicit listener(adopt_fn adopt);
    ~listener() override;
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Socket, bind and listen on host:port (port 0: the system picks one).
    // On failure the channel is closed and `error` says why.
    bool open(const char* host, int port, std::string& error);
    int port() const;
    std::string endpoint() const;

    // Connections dropped because the process was out of descriptors.
    unsigned long shed() const { return shed_; }

    bool readable() override { return !closed; }
    void handle_accept() override;

private:
    bool shed_one();  // accept one connection and drop it; false if it cannot

    adopt_fn adopt_;
    // Held in reserve for the moment accept fails with EMFILE or ENFILE: a
    // listener with a pending connection stays readable, so it must take the
    // connection somehow or every pass returns at once.
    int spare_ = -1;
    unsigned long shed_ = 0;
};

}  // namespace examples

#endif
