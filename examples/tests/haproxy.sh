#!/usr/bin/env bash
# Two sockdispatch-http behind HAProxy in TCP mode, with the README's
# configuration as written but for its ports: curl and a short wrk run
# through HAProxy get every answer, and both servers answer some of them.
source "$(dirname "$0")/lib.sh"
PATH=$PATH:/usr/sbin:/sbin  # a user's PATH on Debian lacks HAProxy's directory
require haproxy curl wrk timeout

readme=$(dirname "$0")/../../README.md
config=$(sed -n '/^```haproxy$/,/^```$/{/^```/d;p}' "$readme")
[ -n "$config" ] || fail "no haproxy block in the README"

start_server a "$HTTP_SERVER" --port 0
start_server b "$HTTP_SERVER" --port 0

# listens PID PORT: PID holds the socket listening on 127.0.0.1:PORT.
listens() {
    local address inode
    address=$(printf '0100007F:%04X' "$2")
    for inode in $(awk -v a="$address" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp); do
        find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
    done
    return 1
}

# HAProxy cannot bind port 0: it gets a port the system has just handed out
# to a listener that is gone again, and another one should that be taken
# meanwhile.
haproxy_pid=
for attempt in 1 2 3 4 5; do
    start_server probe "$HTTP_SERVER" --port 0
    stop_server probe
    port=$probe_port
    sed -e "s/127\.0\.0\.1:8080\$/127.0.0.1:$port/" -e "s/127\.0\.0\.1:8081 /127.0.0.1:$a_port /" \
        -e "s/127\.0\.0\.1:8082 /127.0.0.1:$b_port /" <<<"$config" >"$work/lb.cfg"
    for want in "bind 127.0.0.1:$port" "127.0.0.1:$a_port check" "127.0.0.1:$b_port check"; do
        grep -qF "$want" "$work/lb.cfg" || fail "the README's configuration has no place for [$want]"
    done
    haproxy -c -q -f "$work/lb.cfg" >"$work/check.err" 2>&1 || fail "haproxy -c: $(cat "$work/check.err")"
    haproxy -f "$work/lb.cfg" >"$work/haproxy.out" 2>"$work/haproxy.err" &
    pid=$!
    track "$pid"
    for _ in $(seq 200); do
        listens "$pid" "$port" && break
        running "$pid" || break
        sleep 0.05
    done
    if listens "$pid" "$port"; then
        haproxy_pid=$pid
        break
    fi
    end "$pid"
    wait "$pid" || true
    echo "attempt $attempt: haproxy did not listen on $port: $(cat "$work/haproxy.err")"
done
[ -n "$haproxy_pid" ] || fail "haproxy did not start"
url="http://127.0.0.1:$port/"

# One connection per curl: round robin sends two to each server.
for i in 1 2 3 4; do
    got=$(timeout 20 curl -sS --max-time 10 "$url") || fail "curl $i through haproxy exited with status $?"
    [ "$got" = "Hello, World!" ] || fail "curl $i through haproxy got [$got]"
done

run_wrk wrk 30 -t2 -c50 -d2s "$url"

# SIGUSR1: HAProxy stops once its connections are done, with status 0.
kill -USR1 "$haproxy_pid"
wait_exit haproxy 10
[ "$haproxy_status" = 0 ] || fail "haproxy exited with status $haproxy_status: $(cat "$work/haproxy.err")"

stop_server a
stop_server b
served() { sed -n 's/^sockdispatch-http: [0-9]* connections, \([0-9]*\) requests$/\1/p' "$work/$1.err"; }
served_a=$(served a)
served_b=$(served b)
echo "served: a $served_a, b $served_b; wrk $wrk_requests, curl 4"
[ -n "$served_a" ] && [ "$served_a" -gt 0 ] || fail "server a served no request"
[ -n "$served_b" ] && [ "$served_b" -gt 0 ] || fail "server b served no request"
# Every answer wrk and curl counted came from one of them.
[ $((served_a + served_b)) -ge $((wrk_requests + 4)) ] || fail "the servers answered fewer requests than were made"
echo "PASS"
