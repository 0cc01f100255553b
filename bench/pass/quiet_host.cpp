// The cheapest print functions a host could write: they return at once.
#include "sockdispatch/diagnostics.h"

void srv_dbgprintf(const char*, ...) {}
void srv_internal_dbgprintf(const char*, ...) {}
