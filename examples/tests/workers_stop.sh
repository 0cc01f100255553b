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
start_clients clients "$work/ready" \
    python3 "$(dirname "$0")/life_clients.py" "$http_port" 32 "$work/ready" "$work/end" --seconds 40
sleep 0.3
kill -TERM "$http_pid"
wait_exit http 25
# The clients' tries to connect again after the exit are refused; a little
# of that, then they stop.
sleep 0.3
touch "$work/end"
finish_clients clients
[ "$http_status" = 0 ] || fail "the supervisor exited with status $http_status"
read -r _ sent _ answered _ lost _ reconnects _ <"$work/clients.out"
[ "$sent" -gt 0 ] && [ "$reconnects" -ge 32 ] || fail "the clients did not run: $(cat "$work/clients.out")"
[ "$lost" = 0 ] && [ "$sent" = "$answered" ] || fail "requests lost across the stop: $(cat "$work/clients.out")"
echo "PASS"
