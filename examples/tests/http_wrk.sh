#!/usr/bin/env bash
# sockdispatch-http under a short wrk run: 50 keep-alive connections for two
# seconds, with no socket error, no error status and no timeout.
source "$(dirname "$0")/lib.sh"
require wrk timeout

start_server http "$HTTP_SERVER" --port 0
timeout 30 wrk -t2 -c50 -d2s --timeout 5s "http://127.0.0.1:$http_port/" >"$work/wrk.out" 2>&1 ||
    fail "wrk exited with status $?: $(cat "$work/wrk.out")"
cat "$work/wrk.out"
! grep -q 'Socket errors' "$work/wrk.out" || fail "wrk saw socket errors"
! grep -q 'Non-2xx' "$work/wrk.out" || fail "wrk saw answers other than 2xx"
requests=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' "$work/wrk.out")
[ -n "$requests" ] && [ "$requests" -gt 0 ] || fail "wrk made no request"

stop_server http
# Keep-alive: wrk's 50 connections (and the one it makes to try the address)
# served every request.
connections=$(sed -n 's/^sockdispatch-http: \([0-9]*\) connections.*/\1/p' "$work/http.err")
[ -n "$connections" ] && [ "$connections" -le 51 ] ||
    fail "keep-alive: $connections connections for $requests requests"
echo "PASS"
