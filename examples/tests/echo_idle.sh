#!/usr/bin/env bash
# sockdispatch-echo --idle-timeout: a silent connection is closed on time; one
# that keeps talking stays open past it.
source "$(dirname "$0")/lib.sh"
require timeout

start_server echo "$ECHO_SERVER" --port 0 --idle-timeout 2
exec {silent}<>"/dev/tcp/127.0.0.1/$echo_port"
exec {active}<>"/dev/tcp/127.0.0.1/$echo_port"
# Six seconds of a message every 0.25 s on the active one: three idle
# timeouts' worth, each gap leaving 1.75 s for a loaded machine to be late.
for i in $(seq 24); do
    printf 'tick %d\n' "$i" >&"$active"
    read -r -t 5 reply <&"$active" || fail "the active connection stopped echoing at tick $i"
    [ "$reply" = "tick $i" ] || fail "echoed [$reply]"
    sleep 0.25
done
# The silent one was closed long ago: its read sees the end (status 1) at
# once, where an open one would time out (status above 128).
rc=0
read -r -t 1 line <&"$silent" || rc=$?
[ "$rc" = 1 ] || fail "the silent connection is still open (read status $rc)"
printf 'late\n' >&"$active"
read -r -t 5 reply <&"$active" || fail "the active connection was closed"
[ "$reply" = late ] || fail "echoed [$reply]"
exec {silent}<&- {active}<&-
stop_server echo
echo "PASS"
