// The benchmark responder on standalone asio, single-threaded. asio performs
// the reads itself (async_read_some into the responder's buffer); writes go
// out at once and wait for readiness only when the socket is full.
#include <asio.hpp>
#include <memory>

#include "responder.h"
#include "server_common.h"

namespace {

using asio::ip::tcp;

// Each pending handler holds a shared_ptr to the connection. Once neither a read nor a write wait
// is pending, the last reference goes and the socket closes with the object.
class connection : public std::enable_shared_from_this<connection> {
public:
    explicit connection(asio::io_context& io) : socket_(io) {}
    tcp::socket& socket() { return socket_; }

    void start_read() {
        reading_ = true;
        socket_.async_read_some(asio::buffer(r_.read_space(), r_.read_room()),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    self->reading_ = false;
                                    // Input is consumed and the answer flushed before another read
                                    // is started, since that read reuses the responder's buffer.
                                    // End of stream arrives as ec.
                                    if (ec || !self->r_.consume(n) || !self->flush()) return self->stop();
                                    if (self->r_.wants_read()) self->start_read();
                                });
    }

private:
    bool flush() {
        if (!r_.wants_write()) return true;
        const ssize_t n = ::write(socket_.native_handle(), r_.pending(), r_.pending_size());
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (n > 0 && !r_.sent(static_cast<std::size_t>(n))) return false;
        // flush runs from both handlers, so the flag keeps at most one write wait pending. A full
        // socket (EAGAIN) or a short write ends up here with bytes left.
        if (r_.wants_write() && !waiting_write_) {
            waiting_write_ = true;
            socket_.async_wait(tcp::socket::wait_write,
                               [self = shared_from_this()](const asio::error_code& ec) {
                                   // Cleared before flush, which may have to arm the next wait.
                                   self->waiting_write_ = false;
                                   if (ec || !self->flush()) return self->stop();
                                   // The read handler starts no new read while the responder wants
                                   // none, so reading resumes here. reading_ prevents two reads
                                   // into one buffer.
                                   if (!self->reading_ && self->r_.wants_read()) self->start_read();
                               });
        }
        return true;
    }
    void stop() {
        // Closing cancels the other pending operation, whose handler then gets an error and calls
        // stop again; that second close is harmless.
        asio::error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    bench::responder r_;
    bool reading_ = false;
    bool waiting_write_ = false;
};

void wait_accept(asio::io_context& io, tcp::acceptor& acceptor) {
    // The wait fires once, so it is armed again after each batch of accepts. An error ends the
    // chain.
    acceptor.async_wait(tcp::acceptor::wait_read, [&io, &acceptor](const asio::error_code& ec) {
        if (ec) return;
        bench::accept_some(acceptor.native_handle(), [&io](int fd) {
            auto c = std::make_shared<connection>(io);
            asio::error_code err;
            // The socket owns fd only once assign succeeds; before that it must be closed by hand.
            c->socket().assign(tcp::v4(), fd, err);
            if (err) {
                ::close(fd);
                return;
            }
            c->socket().non_blocking(true, err);
            // The pending read's handler takes over ownership, keeping the connection alive after
            // c goes out of scope.
            c->start_read();
        });
        wait_accept(io, acceptor);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int port = bench::port_from(argc, argv);
    bench::ignore_sigpipe();
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    acceptor.assign(tcp::v4(), bench::open_listener(port));
    acceptor.non_blocking(true);
    wait_accept(io, acceptor);
    io.run();
    return 0;
}
