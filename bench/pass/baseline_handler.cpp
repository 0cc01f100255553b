/*
 * Supplies a handler that asks for reading and declines writing, takes one byte per read event and
 * aborts when that read fails; the factory's caller must delete it.
 */
#include "baseline_handler.h"

#include <unistd.h>

#include <cstdlib>

handler::~handler() = default;

namespace {

class reading_handler : public handler {
public:
    explicit reading_handler(int fd) : fd_(fd) {}
    bool wants_read() override { return true; }
    bool wants_write() override { return false; }
    void on_read() override {
        char c;
        if (::read(fd_, &c, 1) != 1) std::abort();
    }
    void on_write() override {}

private:
    int fd_;
};

}  // namespace

handler* make_reading_handler(int fd) { return new reading_handler(fd); }
