#!/usr/bin/env bash
# sockdispatch-http under a short wrk run: 50 keep-alive connections for two
# seconds, with no socket error, no error status and no timeout.
source "$(dirname "$0")/lib.sh"
require wrk timeout

start_server http "$HTTP_SERVER" --port 0
run_wrk wrk 30 -t2 -c50 -d2s "http://127.0.0.1:$http_port/"

stop_server http
# Keep-alive: wrk's 50 connections (and the one it makes to try the address)
# served every request.
connections=$(sed -n 's/^sockdispatch-http: \([0-9]*\) connections.*/\1/p' "$work/http.err")
[ -n "$connections" ] && [ "$connections" -le 51 ] ||
    fail "keep-alive: $connections connections for $wrk_requests requests"
echo "PASS"
