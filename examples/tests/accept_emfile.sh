#!/usr/bin/env bash
# The echo server out of descriptors: connections beyond its limit are
# accepted and dropped (a spare descriptor makes room for that), so the
# listener does not stay readable and the loop does not spin. Once clients
# leave, it serves again.
source "$(dirname "$0")/lib.sh"
require socat cmp timeout

# Room for a handful of connections only, and a connection cap above it, so
# that the descriptors run out before the cap makes room.
start_server echo bash -c "ulimit -n 16 && exec \"\$0\" --port 0 --max-connections 100" "$ECHO_SERVER"

# Twenty-four connections held open by this shell: more than the server can
# take. The kernel completes them all; the server drops those it cannot keep.
held=()
for i in $(seq 24); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$echo_port"
    held+=("$fd")
done
sleep 0.5

# With connections still pending, a listener left readable would make every
# pass return at once: the server would spin, using all the CPU it gets.
quiet_cpu "out of descriptors" "$echo_pid" 50

# The connections it kept still echo.
printf 'still here\n' >&"${held[0]}"
reply=""
read -r -t 5 reply <&"${held[0]}" || true
[ "$reply" = "still here" ] || fail "a kept connection no longer echoes: [$reply]"

for fd in "${held[@]}"; do exec {fd}>&-; done
sleep 0.3
head -c 262144 /dev/urandom >"$work/after.in"
timeout 20 socat -t 10 - "TCP:127.0.0.1:$echo_port" <"$work/after.in" >"$work/after.out" ||
    fail "not served after the clients left"
cmp "$work/after.in" "$work/after.out" || fail "wrong echo after the clients left"
stop_server echo
dropped=$(sed -n 's/.* \([0-9]*\) dropped for want of descriptors$/\1/p' "$work/echo.err")
[ -n "$dropped" ] && [ "$dropped" -gt 0 ] || fail "no connection was dropped: the limit was never reached"
echo "dropped $dropped connections"
echo "PASS"
