// The host layer: what a complete server or client needs around
// `dispatcher`: timers, a loop driver, buffered connections, a listener
// with a connection cap, worker processes and one sink for the layer's own
// messages. Optional: the module never includes it, and a host that uses
// only `dispatcher` links none of it.
#ifndef SOCKDISPATCH_HOST_H
#define SOCKDISPATCH_HOST_H

#include "sockdispatch/host/activation.h"
#include "sockdispatch/host/address.h"
#include "sockdispatch/host/buffer_pool.h"
#include "sockdispatch/host/byte_buffer.h"
#include "sockdispatch/host/connection.h"
#include "sockdispatch/host/event_loop.h"
#include "sockdispatch/host/framing.h"
#include "sockdispatch/host/listener.h"
#include "sockdispatch/host/log.h"
#include "sockdispatch/host/timer.h"
#include "sockdispatch/host/workers.h"

#endif
