#!/usr/bin/env bash
# sockdispatch-demo: a small crowd finishes with every byte verified; on a
# pipe there is no progress line, on a terminal there is; a run that cannot
# finish in time fails.
source "$(dirname "$0")/lib.sh"
require timeout

summary='^sockdispatch-demo: 20 connections, 200 messages, [0-9]+ bytes verified, [0-9]+ passes, [0-9.]+ s, [0-9.]+ MB/s'

status=0
timeout 60 "$DEMO" --clients 20 --messages 10 --seed 7 >"$work/demo.out" 2>"$work/demo.err" || status=$?
cat "$work/demo.out"
[ "$status" = 0 ] || fail "the demo exited with status $status: $(cat "$work/demo.err")"
grep -Eq "$summary" "$work/demo.out" || fail "no summary line"
[ ! -s "$work/demo.err" ] || fail "the demo wrote to stderr: $(cat "$work/demo.err")"
! grep -q $'\r' "$work/demo.out" || fail "a progress line on a pipe"

# The same seed, the same messages: the byte count is reproducible.
timeout 60 "$DEMO" --clients 20 --messages 10 --seed 7 >"$work/again.out" 2>&1 || fail "the second run failed"
bytes() { sed -n 's/.* messages, \([0-9]*\) bytes verified.*/\1/p' "$1"; }
[ "$(bytes "$work/demo.out")" = "$(bytes "$work/again.out")" ] || fail "the same seed gave other messages"

# On a terminal: the progress line is rewritten in place, then cleared for
# the summary.
if command -v script >/dev/null 2>&1; then
    timeout 60 script -qec "\"$DEMO\" --clients 20 --messages 400" /dev/null >"$work/tty.out" </dev/null ||
        fail "the demo on a terminal failed: $(cat "$work/tty.out")"
    grep -aq $'\rpasses [0-9]*  [0-9]* of 20 clients running' "$work/tty.out" || fail "no progress line on a terminal"
    # Each client counts once, not by its two descriptors (its own end and the server's).
    most=$(grep -aoE '[0-9]+ of 20 clients running' "$work/tty.out" | cut -d' ' -f1 | sort -n | tail -n 1)
    [ "$most" -le 20 ] || fail "the progress line counted $most of 20 clients"
    grep -aEq "sockdispatch-demo: 20 connections, 8000 messages" "$work/tty.out" || fail "no summary on a terminal"
fi

# Far too much work for a twentieth of a second: a failure, and on time.
status=0
timeout 30 "$DEMO" --clients 50 --messages 100000 --timeout 0.05 >"$work/late.out" 2>"$work/late.err" || status=$?
[ "$status" = 1 ] || fail "a timed-out run exited with status $status"
grep -q 'timed out after 0.05 s' "$work/late.err" || fail "no timeout reported: $(cat "$work/late.err")"
grep -q 'FAILED: 50 of 50 connections did not finish' "$work/late.err" || fail "$(cat "$work/late.err")"

# The crowd alone, against sockdispatch-echo in its own process.
start_server echo "$ECHO_SERVER" --port 0
timeout 60 "$DEMO" --clients 20 --messages 10 --port "$echo_port" >"$work/remote.out" 2>&1 ||
    fail "the demo against sockdispatch-echo failed: $(cat "$work/remote.out")"
grep -Eq "$summary" "$work/remote.out" || fail "no summary against sockdispatch-echo"
stop_server echo
grep -q ": 20 connections, $(bytes "$work/remote.out") bytes echoed" "$work/echo.err" ||
    fail "the server echoed another count: $(tail -n 1 "$work/echo.err")"

# Nothing listens there any more: every connection is refused, which the
# clients learn in handle_connect from SO_ERROR.
status=0
timeout 30 "$DEMO" --clients 5 --port "$echo_port" >"$work/refused.out" 2>"$work/refused.err" || status=$?
[ "$status" = 1 ] || fail "refused connections gave status $status"
grep -q 'FAILED: 5 of 5 connections did not finish (first failure: client [0-9]: connect: Connection refused)' \
    "$work/refused.err" || fail "$(cat "$work/refused.err")"

# Bad arguments: usage and status 2.
status=0
"$DEMO" --clients 0 >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "--clients 0 gave status $status"
echo "PASS"
