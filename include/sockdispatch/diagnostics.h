// The host's two print functions. The module calls them and defines neither;
// the sockdispatch::diagnostics target holds a default pair for hosts that do
// not write their own (lifecycle lines to stderr; the trace too when the
// environment sets SOCKDISPATCH_TRACE to anything but empty or 0).
#ifndef SOCKDISPATCH_DIAGNOSTICS_H
#define SOCKDISPATCH_DIAGNOSTICS_H

#if defined(__GNUC__) || defined(__clang__)
#define SOCKDISPATCH_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define SOCKDISPATCH_PRINTF_FORMAT
#endif

// Lifecycle lines: a socket created, a descriptor closed or not, a channel
// deleted, a descriptor refused or found closed behind the loop's back.
void srv_dbgprintf(const char* format, ...) SOCKDISPATCH_PRINTF_FORMAT;

// The "closing channel" line and the per-pass trace. A pass sends "\a", then
// one " r %d" / " w %d" fragment per interest (no newline), then "\b", then
// its next line: hosts that show the trace render that bracket as one line.
void srv_internal_dbgprintf(const char* format, ...) SOCKDISPATCH_PRINTF_FORMAT;

#endif
