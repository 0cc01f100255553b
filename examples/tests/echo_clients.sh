#!/usr/bin/env bash
# sockdispatch-echo against socat and nc: random bytes go out and must come
# back unchanged, after the client has shut down its sending side.
source "$(dirname "$0")/lib.sh"
require socat nc cmp timeout

start_server echo "$ECHO_SERVER" --port 0

# One client, 4 MiB: far more than the socket buffers, so the server meets
# partial writes and stops reading while its queue is full.
head -c 4194304 /dev/urandom >"$work/big.in"
timeout 30 socat -t 20 - "TCP:127.0.0.1:$echo_port" <"$work/big.in" >"$work/big.socat" ||
    fail "socat exited with status $?"
cmp "$work/big.in" "$work/big.socat" || fail "socat: the echo differs from what was sent"

# nc -N shuts the connection down for writing at the end of its input.
timeout 30 nc -N 127.0.0.1 "$echo_port" <"$work/big.in" >"$work/big.nc" || fail "nc exited with status $?"
cmp "$work/big.in" "$work/big.nc" || fail "nc: the echo differs from what was sent"

# Eight at once, each with its own bytes.
pids=()
for i in $(seq 8); do
    head -c $((256 * 1024 + i * 4099)) /dev/urandom >"$work/c$i.in"
    timeout 30 socat -t 20 - "TCP:127.0.0.1:$echo_port" <"$work/c$i.in" >"$work/c$i.out" &
    pids+=($!)
    track $!
done
for i in $(seq 8); do
    wait "${pids[i - 1]}" || fail "concurrent socat $i exited with status $?"
    cmp "$work/c$i.in" "$work/c$i.out" || fail "concurrent client $i: the echo differs"
done

# An empty session: connect and shut down at once.
timeout 10 socat -t 5 - "TCP:127.0.0.1:$echo_port" </dev/null >"$work/empty.out" || fail "empty session failed"
[ ! -s "$work/empty.out" ] || fail "the server sent bytes nobody asked for"

stop_server echo
grep -q "11 connections" "$work/echo.err" ||
    fail "the server should report 11 connections: $(tail -n 1 "$work/echo.err")"

# The same over IPv6 loopback, where the machine has it.
if grep -q '^00000000000000000000000000000001' /proc/net/if_inet6 2>/dev/null; then
    start_server echo6 "$ECHO_SERVER" --bind ::1 --port 0
    head -c 65536 /dev/urandom >"$work/v6.in"
    timeout 30 socat -t 20 - "TCP6:[::1]:$echo6_port" <"$work/v6.in" >"$work/v6.out" || fail "socat over IPv6 failed"
    cmp "$work/v6.in" "$work/v6.out" || fail "IPv6: the echo differs"
    stop_server echo6
fi
# A name: --bind localhost listens on each address it resolves to.
start_server echoname "$ECHO_SERVER" --bind localhost --port 0
for address in $(getent ahostsv4 localhost | awk '$2 == "STREAM" { print $1 }') \
               $(getent ahostsv6 localhost | awk '$2 == "STREAM" && $1 == "::1" { print "[" $1 "]" }'); do
    got=$(printf 'by name\n' | timeout 30 socat -t 5 - "TCP:$address:$echoname_port") || fail "socat to $address failed"
    [ "$got" = "by name" ] || fail "--bind localhost: $address echoed '$got'"
done
stop_server echoname
echo "PASS"
