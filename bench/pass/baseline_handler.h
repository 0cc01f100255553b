// The hand-written loop's handlers. Defined in their own file so that, as
// with the library's hooks, every call is a real virtual call.
#ifndef BENCH_BASELINE_HANDLER_H
#define BENCH_BASELINE_HANDLER_H

class handler {
public:
    virtual ~handler();
    virtual bool wants_read() = 0;
    virtual bool wants_write() = 0;
    virtual void on_read() = 0;
    virtual void on_write() = 0;
};

// Wants reading only; each read event takes one byte.
handler* make_reading_handler(int fd);

#endif
