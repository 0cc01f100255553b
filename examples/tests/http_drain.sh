#!/usr/bin/env bash
# sockdispatch-http stops gracefully on SIGTERM: a client that had sent half
# a request head is answered once the rest comes, 2,000 pipelined requests
# read slowly are all answered, and 64 keep-alive clients that log every
# request lose none; the server exits with status 0 well within its
# shutdown timeout. SIGUSR1 prints the counters, a second SIGTERM ends a
# drain at once, and with --workers a worker drains as one process does.
source "$(dirname "$0")/lib.sh"
require python3

start_server http "$HTTP_SERVER" --port 0 --shutdown-timeout 25
kill -USR1 "$http_pid"
for i in $(seq 200); do
    grep -q "^sockdispatch-http: loop: accepted 0" "$work/http.err" && break
    sleep 0.05
done
grep -q "^sockdispatch-http: listener 127.0.0.1:$http_port: accepted 0, refused 0, evicted 0, shed 0; closed: none$" \
    "$work/http.err" || fail "no counters on SIGUSR1"

start_clients clients "$work/ready" python3 "$(dirname "$0")/drain_clients.py" "$http_port" "$work/ready" "$work/stopped"
ours "$http_pid" || fail "the server is gone"
kill -TERM "$http_pid"
touch "$work/stopped"
finish_clients clients
wait_clean_exit http 20

grep -qx "half: 1 answered, Connection: close, closed" "$work/clients.out" || fail "the half-sent head"
grep -qx "pipelined: 2000 answered of 2000, closed" "$work/clients.out" || fail "the pipelined requests"
grep -Eqx "keepalive: ([0-9]+) sent, \1 answered, 0 lost" "$work/clients.out" || fail "keep-alive requests lost"
grep -q "still open when the drain ended" "$work/http.err" && fail "the drain ran to its timeout"
grep -q "^sockdispatch-http: loop: accepted 66, refused 0, evicted 0, shed 0; closed: " "$work/http.err" ||
    fail "no counters at exit"

# A second SIGTERM: the drain ends at once, and the client that never
# finishes its head is closed then.
start_server http "$HTTP_SERVER" --port 0 --shutdown-timeout 25
exec 3<>"/dev/tcp/127.0.0.1/$http_port"
printf 'GET / HTTP/1.1\r\nHo' >&3
sleep 0.2
kill -TERM "$http_pid"
sleep 0.5
running "$http_pid" || fail "the server did not wait for the head under way"
kill -TERM "$http_pid"
wait_clean_exit http 10
exec 3<&-
grep -q "^sockdispatch-http: 1 connections still open when the drain ended, closed$" "$work/http.err" ||
    fail "the second SIGTERM did not end the drain"
# With workers, the one that holds the half-sent head drains on the SIGTERM
# the supervisor forwards, and answers it.
start_server workers "$HTTP_SERVER" --port 0 --workers 2 --shutdown-timeout 25
exec 3<>"/dev/tcp/127.0.0.1/$workers_port"
printf 'GET / HTTP/1.1\r\nHo' >&3
sleep 0.2
kill -TERM "$workers_pid"
sleep 0.5
(printf 'st: w\r\n\r\n' >&3) 2>/dev/null || fail "the worker closed the connection under way"
timeout 20 cat <&3 >"$work/workers.answer" || fail "the worker's answer did not end"
exec 3<&-
wait_clean_exit workers 20
grep -aq $'^HTTP/1.1 200 OK\r$' "$work/workers.answer" || fail "the worker did not answer the head under way"
grep -aq $'^Connection: close\r$' "$work/workers.answer" || fail "the worker's answer kept the connection"
echo "PASS"
