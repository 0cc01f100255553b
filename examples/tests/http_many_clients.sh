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

# wrk with room for its connections (the server keeps its own 1024).
ulimit -n 2048
run_wrk crowd 60 -t4 -c1000 -d3s "$url"
run_wrk pipelined 60 -t2 -c50 -d2s -s "$pipeline_script" "$url" -- 64

stop_server http
grep -q 'at the cap of 1008, 0 evicted, 0 refused; 0 timed out$' "$work/http.err" ||
    fail "fast clients were taken for slow ones: $(tail -n 1 "$work/http.err")"
echo "PASS"
