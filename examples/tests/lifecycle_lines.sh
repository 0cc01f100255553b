#!/usr/bin/env bash
# The example servers are quiet by default: stderr holds what the server
# itself reports, not the module's lifecycle lines (two for every
# connection). --verbose shows them, and SOCKDISPATCH_TRACE=1 shows them
# with the per-pass trace; every server lists --verbose in its usage.
source "$(dirname "$0")/lib.sh"
require curl socat timeout

# lifecycle NAME: the module's lifecycle lines in NAME's stderr.
lifecycle() { grep -cE '^(Fileno [0-9]+ closed properly|Channel being deleted now|dispatcher::create_socket: )' \
    "$work/$1.err" || true; }
# connections NAME: the count in the server's own report at exit.
connections() { sed -n 's/^sockdispatch-[a-z]*: \([0-9]*\) connections.*/\1/p' "$work/$1.err"; }

# five_requests NAME: five connections to the HTTP server NAME, then stop it.
five_requests() {
    local port_var="${1}_port" i
    for i in 1 2 3 4 5; do
        [ "$(timeout 20 curl -sS --max-time 10 "http://127.0.0.1:${!port_var}/")" = "Hello, World!" ] ||
            fail "$1: request $i not answered"
    done
    stop_server "$1"
}

start_server quiet "$HTTP_SERVER" --port 0
five_requests quiet
[ "$(connections quiet)" = 5 ] || fail "quiet: $(cat "$work/quiet.err")"
[ "$(lifecycle quiet)" = 0 ] || fail "lifecycle lines without --verbose: $(cat "$work/quiet.err")"
[ "$(wc -l <"$work/quiet.err")" = 2 ] || fail "more than the server's report on stderr: $(cat "$work/quiet.err")"

# The sweep's line is the select pass's; on epoll the other lines still come.
start_server loud_epoll "$HTTP_SERVER" --port 0 --verbose --engine epoll
five_requests loud_epoll
closed=$(grep -c '^Fileno [0-9]* closed properly$' "$work/loud_epoll.err" || true)
[ "$closed" -ge 5 ] || fail "--verbose on epoll: $(cat "$work/loud_epoll.err")"

start_server loud "$HTTP_SERVER" --port 0 --verbose --engine select
five_requests loud
[ "$(connections loud)" = 5 ] || fail "loud: $(cat "$work/loud.err")"
closed=$(grep -c '^Fileno [0-9]* closed properly$' "$work/loud.err" || true)
deleted=$(grep -c '^Channel being deleted now$' "$work/loud.err" || true)
echo "--verbose: $closed closed, $deleted deleted for 5 connections"
[ "$closed" -ge 5 ] && [ "$deleted" -ge 5 ] || fail "--verbose: $(cat "$work/loud.err")"
! grep -q '^pass:' "$work/loud.err" || fail "--verbose alone printed the trace"

# The trace as the default trace function reads it: 1 shows it, 0 does not.
# The per-pass trace is the select pass's: epoll makes no such pass.
for value in 1 0; do
    name=trace$value
    start_server "$name" env SOCKDISPATCH_TRACE=$value "$ECHO_SERVER" --port 0 --engine select
    port_var="${name}_port"
    reply=$(printf 'ping\n' | timeout 10 socat -t 2 - "TCP:127.0.0.1:${!port_var}") || fail "$name: echo failed"
    [ "$reply" = ping ] || fail "$name: echoed [$reply]"
    stop_server "$name"
    if [ "$value" = 1 ]; then
        grep -q '^pass: r [0-9]' "$work/$name.err" || fail "SOCKDISPATCH_TRACE=1: no trace"
        grep -q '^Channel being deleted now$' "$work/$name.err" || fail "SOCKDISPATCH_TRACE=1: no lifecycle lines"
    else
        ! grep -q '^pass:' "$work/$name.err" || fail "SOCKDISPATCH_TRACE=0: a trace"
        [ "$(lifecycle "$name")" = 0 ] || fail "SOCKDISPATCH_TRACE=0: lifecycle lines"
    fi
done

# With workers, each worker's lines come whole through the same stderr.
start_server workers "$HTTP_SERVER" --port 0 --workers 2 --verbose --engine select
five_requests workers
[ "$(grep -c '^Channel being deleted now$' "$work/workers.err")" -ge 5 ] ||
    fail "--verbose with workers: $(cat "$work/workers.err")"
! grep -vE '^(Fileno [0-9]+ closed properly|Channel being deleted now|dispatcher::create_socket: new socket fd=[0-9]+|sockdispatch(-http)?: .*)$' \
    "$work/workers.err" || fail "a line cut or mixed with another"

# The demo: quiet unless asked (demo.sh checks its empty stderr by default).
timeout 60 "$DEMO" --clients 4 --messages 2 --verbose --engine select >"$work/demo.out" 2>"$work/demo.err" ||
    fail "the demo with --verbose failed: $(cat "$work/demo.err")"
[ "$(grep -c '^Channel being deleted now$' "$work/demo.err")" -ge 4 ] || fail "demo --verbose: $(cat "$work/demo.err")"

for program in "$HTTP_SERVER" "$ECHO_SERVER" "$DEMO"; do
    status=0
    "$program" --no-such-option >/dev/null 2>"$work/usage.err" || status=$?
    [ "$status" = 2 ] || fail "$program: an unknown option gave status $status"
    grep -q '\[--verbose\]' "$work/usage.err" || fail "$program: no --verbose in its usage"
    grep -q '^  --verbose  ' "$work/usage.err" || fail "$program: --verbose not explained"
done
echo "PASS"
