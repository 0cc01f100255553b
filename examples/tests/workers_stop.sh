#!/usr/bin/env bash
# sockdispatch-http --workers 2 stopped by SIGTERM under keep-alive clients
# that connect again whenever an answer says Connection: close: none of the
# requests they send is lost, though they go on connecting through the
# drain, and the supervisor exits with status 0. A connection that reached
# a listening socket after its worker had drained would otherwise wait
# there, never accepted, until the supervisor's exit reset it.
source "$(dirname "$0")/lib.sh"
require python3

start_server http "$HTTP_SERVER" --port 0 --workers 2 --shutdown-timeout 20
python3 "$(dirname "$0")/life_clients.py" "$http_port" 32 "$work/ready" "$work/end" --seconds 40 \
    >"$work/clients.out" 2>"$work/clients.err" &
clients=$!
track "$clients"
for _ in $(seq 600); do
    [ -e "$work/ready" ] && break
    running "$clients" || fail "the clients ended before they were ready: $(cat "$work/clients.err")"
    sleep 0.05
done
[ -e "$work/ready" ] || fail "the clients were not ready within 30 s"
sleep 0.3
kill -TERM "$http_pid"
for _ in $(seq 500); do
    running "$http_pid" || break
    sleep 0.05
done
running "$http_pid" && fail "the supervisor still runs 25 s after SIGTERM"
status=0
wait "$http_pid" || status=$?
# The clients' tries to connect again after the exit are refused; a little
# of that, then they stop.
sleep 0.3
touch "$work/end"
wait "$clients" || fail "the clients failed: $(cat "$work/clients.err")"
cat "$work/clients.out"
[ "$status" = 0 ] || fail "the supervisor exited with status $status"
read -r _ sent _ answered _ lost _ reconnects _ <"$work/clients.out"
[ "$sent" -gt 0 ] && [ "$reconnects" -ge 32 ] || fail "the clients did not run: $(cat "$work/clients.out")"
[ "$lost" = 0 ] && [ "$sent" = "$answered" ] || fail "requests lost across the stop: $(cat "$work/clients.out")"
echo "PASS"
