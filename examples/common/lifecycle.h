// The example programs' srv_dbgprintf. The module's routine lifecycle lines
// (a socket made, a descriptor closed, a channel deleted: two or three for
// every connection) are shown only on request, so that a server under load
// does not write one line per request; its other lines tell of something
// gone wrong and are always shown. Every line goes to the host layer's log
// sink. The per-pass trace stays with the default srv_internal_dbgprintf.
#ifndef SOCKDISPATCH_EXAMPLES_LIFECYCLE_H
#define SOCKDISPATCH_EXAMPLES_LIFECYCLE_H

namespace examples {

// --verbose. SOCKDISPATCH_TRACE shows them too, by the rule the default
// trace function reads it with: set to anything but empty or 0.
void show_lifecycle_lines(bool verbose);

}  // namespace examples

#endif
