// The host layer: what a complete server or client needs around
// `dispatcher`: timers, a loop driver, buffered connections, a listener
// with a connection cap and worker processes. Optional: the module never
// includes it, and a host that uses only `dispatcher` links none of it.
#ifndef SOCKDISPATCH_HOST_H
#define SOCKDISPATCH_HOST_H

#include "sockdispatch/address.h"
#include "sockdispatch/byte_buffer.h"
#include "sockdispatch/connection.h"
#include "sockdispatch/event_loop.h"
#include "sockdispatch/framing.h"
#include "sockdispatch/listener.h"
#include "sockdispatch/timer.h"
#include "sockdispatch/workers.h"

#endif
