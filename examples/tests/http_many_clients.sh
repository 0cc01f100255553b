#!/usr/bin/env bash
# Clients that are many and fast are not taken for slow ones: wrk with 1000
# keep-alive connections against the server at its default cap (1008 under
# `ulimit -n 1024`) sees no error, and the server evicts none and times none
# out; a client that pipelines 64 requests deep is not cut off either.
source "$(dirname "$0")/lib.sh"
require wrk timeout
pipeline_script="$(dirname "$0")/../../bench/peers/pipeline.lua"

hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt 2048 ]; then
    [ -z "${CI:-}" ] || fail "the hard descriptor limit ($hard) leaves no room for wrk's 1000 connections"
    echo "SKIP: the hard descriptor limit ($hard) leaves no room for wrk's 1000 connections"
    exit 77
fi

start_server http bash -c 'ulimit -n 1024 && exec "$0" --port 0' "$HTTP_SERVER"
url="http://127.0.0.1:$http_port/"

# run_wrk NAME ARGS...: wrk with room for its connections; no socket error,
# no status but 2xx, and some requests made.
run_wrk() {
    local name=$1
    shift
    (ulimit -n 2048 && exec timeout 60 wrk --timeout 5s "$@") >"$work/$name.out" 2>&1 ||
        fail "$name: wrk exited with status $?: $(cat "$work/$name.out")"
    cat "$work/$name.out"
    ! grep -q 'Socket errors' "$work/$name.out" || fail "$name: wrk saw socket errors"
    ! grep -q 'Non-2xx' "$work/$name.out" || fail "$name: wrk saw answers other than 2xx"
    local requests
    requests=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' "$work/$name.out")
    [ -n "$requests" ] && [ "$requests" -gt 0 ] || fail "$name: wrk made no request"
}

run_wrk crowd -t4 -c1000 -d3s "$url"
run_wrk pipelined -t2 -c50 -d2s -s "$pipeline_script" "$url" -- 64

stop_server http
grep -q 'at the cap of 1008, 0 evicted, 0 refused; 0 timed out$' "$work/http.err" ||
    fail "fast clients were taken for slow ones: $(tail -n 1 "$work/http.err")"
echo "PASS"
