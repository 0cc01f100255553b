#!/usr/bin/env bash
# Clients that send without end and never read, or read their answers a few
# bytes at a time. The server stops reading from each once its queues are
# full, so its memory stays bounded; a crowd of them above the cap,
# reopening what the server closes, does not keep well-behaved clients out;
# one it holds with full queues costs it no CPU; and the send timeout closes
# those whose answers make no progress.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/slow_lib.sh"
require timeout

# ---- HTTP: requests without end, never read; 300 against a cap of 200
start_server http "$HTTP_SERVER" --port 0 --max-connections 200 --header-timeout 2 --idle-timeout 10 \
    --send-timeout 2
attack flood never-read --port "$http_port" --connections 300 --duration 10
probe "http, never read" "$http_pid" - --port "$http_port"
finish flood

# 1000 pipelined requests each, answers read 16 bytes every 200 ms through
# a 2 KiB receive buffer.
attack readers slow-read --port "$http_port" --connections 300 --pipeline 1000 --read-bytes 16 \
    --interval 0.2 --duration 10
probe "http, slow readers" "$http_pid" - --port "$http_port"
finish readers

# 150 that never read, below the cap and not reopened: held with full
# queues the server idles, and after the send timeout closes them all.
attack held never-read --port "$http_port" --connections 150 --reconnect -1 --ramp 0.2 --duration 6
sleep 0.8
idle_cpu "http, full queues" "$http_pid"
finish held
[ "$(attack_count held 'closed by the server')" = 150 ] || fail "the send timeout did not close every reader"
small_rss "http, never read" "$http_pid"
stop_server http
[ "$(server_count http 'timed out')" -ge 150 ] || fail "fewer than 150 send timeouts"

# ---- echo: bytes without end, never read
start_server echo "$ECHO_SERVER" --port 0 --max-connections 200 --idle-timeout 10
attack flood never-read --echo --port "$echo_port" --connections 300 --duration 10
probe "echo, never read" "$echo_pid" - --echo --port "$echo_port"
finish flood
attack held never-read --echo --port "$echo_port" --connections 150 --reconnect -1 --ramp 0.2 --duration 4
sleep 0.8
idle_cpu "echo, full queues" "$echo_pid"
finish held
small_rss "echo, never read" "$echo_pid"
stop_server echo
[ "$(server_count echo evicted)" -gt 0 ] || fail "the crowd above the cap never made the echo server evict"
echo "PASS"
