// Deadlines from options a host may set as large as it likes.
#ifndef SOCKDISPATCH_TIME_SUM_H
#define SOCKDISPATCH_TIME_SUM_H

#include "sockdispatch/host/timer.h"

namespace sockdispatch {

// `t + by`, held at the clock's ends: past them the sum would wrap to the
// other end, and a timeout of nanoseconds::max() would be due at once.
inline time_point saturated_sum(time_point t, nanoseconds by) {
    if (by > nanoseconds(0) && t > time_point::max() - by) return time_point::max();
    if (by < nanoseconds(0) && t < time_point::min() - by) return time_point::min();
    return t + by;
}

}  // namespace sockdispatch

#endif
