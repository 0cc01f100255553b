#!/usr/bin/env bash
# --workers N: N processes on one port, each its own listener. The kernel
# spreads the connections; a worker killed is restarted and says so; SIGTERM
# stops every worker and the supervisor exits 0. Echo runs the same way.
source "$(dirname "$0")/lib.sh"
require curl socat timeout

start_server http "$HTTP_SERVER" --port 0 --workers 3
grep -q 'sockdispatch-http: 3 workers, listening on ' "$work/http.out" || fail "no workers line: $(cat "$work/http.out")"
for _ in $(seq 60); do
    body=$(timeout 10 curl -sS --max-time 5 "http://127.0.0.1:$http_port/") || fail "curl failed"
    [ "$body" = "Hello, World!" ] || fail "curl got [$body]"
done

# One worker killed: its slot starts again and the port still answers.
workers=$(pgrep -P "$http_pid")
[ "$(echo "$workers" | wc -w)" = 3 ] || fail "expected 3 workers, found: $workers"
victim=$(echo "$workers" | head -n 1)
kill -KILL "$victim"
for _ in $(seq 400); do
    grep -q "(pid $victim) killed by signal 9; restarting in" "$work/http.err" && break
    sleep 0.05
done
grep -q "(pid $victim) killed by signal 9; restarting in" "$work/http.err" || fail "no restart line"
for _ in $(seq 400); do
    [ "$(pgrep -P "$http_pid" | wc -l)" = 3 ] && break
    sleep 0.05
done
[ "$(pgrep -P "$http_pid" | wc -l)" = 3 ] || fail "the killed worker was not restarted"
body=$(timeout 10 curl -sS --max-time 5 "http://127.0.0.1:$http_port/") || fail "curl after the restart failed"

workers=$(pgrep -P "$http_pid")
stop_server http
# The two that lived and the restarted one report; more than one took requests.
reports=$(grep -c ' requests$' "$work/http.err")
[ "$reports" = 3 ] || fail "expected 3 worker reports, got $reports"
busy=$(sed -n 's/.* connections, \([0-9]*\) requests$/\1/p' "$work/http.err" | awk '$1 > 0' | wc -l)
[ "$busy" -ge 2 ] || fail "only $busy worker took requests: $(grep requests "$work/http.err")"
# By PID: another test's server may run the same command line meanwhile.
for w in $workers; do
  ! kill -0 "$w" 2>/dev/null || fail "worker $w outlived the supervisor"
done

start_server echo "$ECHO_SERVER" --port 0 --workers 2
reply=$(printf 'ping\n' | timeout 10 socat -t 2 - "TCP:127.0.0.1:$echo_port") || fail "echo failed"
[ "$reply" = ping ] || fail "echo got [$reply]"
stop_server echo
echo "PASS"
