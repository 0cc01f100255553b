// Must not compile with -Werror=format: the print functions carry printf's
// format checking, so a wrong argument is caught where it is written.
#include "sockdispatch/diagnostics.h"

void mismatch() { srv_dbgprintf("Fileno %d closed properly\n", "not a number"); }
