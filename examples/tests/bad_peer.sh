#!/usr/bin/env bash
# A client that sends without end and never reads: the server stops reading
# from it once its queue is full, so its memory stays bounded, and it goes
# on serving everyone else meanwhile.
source "$(dirname "$0")/lib.sh"
require socat curl cmp timeout

# Growth of the peak resident size allowed while flooded. The queues are
# 64 KiB; reading without bound would take hundreds of megabytes here.
limit_kb=$((24 * 1024))

# flood NAME PID SOURCE PORT: socat reads SOURCE and writes it to the
# server, never reading the answers.
flood() {
    socat -u "$3" "TCP:127.0.0.1:$4" 2>"$work/$1.err" &
    printf -v "$1_pid" %s "$!"
    track $!
}

# Two seconds at full speed, then the peak, which must stay near the start.
check_bounded() {
    local name=$1 pid=$2 before=$3 after
    sleep 2
    running "$pid" || fail "$name: the server died"
    after=$(peak_rss_kb "$pid")
    echo "$name: peak resident size $before kB before the flood, $after kB after"
    [ $((after - before)) -lt "$limit_kb" ] || fail "$name: the server grew by $((after - before)) kB"
}

# ---- echo: an endless stream of zeros
start_server echo "$ECHO_SERVER" --port 0
before=$(peak_rss_kb "$echo_pid")
flood zeros "$echo_pid" OPEN:/dev/zero "$echo_port"
check_bounded echo "$echo_pid" "$before"
running "$zeros_pid" || fail "the flooding client stopped: $(cat "$work/zeros.err")"
head -c 1048576 /dev/urandom >"$work/other.in"
timeout 20 socat -t 10 - "TCP:127.0.0.1:$echo_port" <"$work/other.in" >"$work/other.out" ||
    fail "another client was not served while the flood went on"
cmp "$work/other.in" "$work/other.out" || fail "another client got a wrong echo"
end "$zeros_pid"
stop_server echo

# ---- http: endless pipelined requests
mkfifo "$work/requests"
yes $'GET / HTTP/1.1\r\nHost: flood\r\n\r' >"$work/requests" 2>/dev/null &
yes_pid=$!
track "$yes_pid"
start_server http "$HTTP_SERVER" --port 0
before=$(peak_rss_kb "$http_pid")
flood requests "$http_pid" "OPEN:$work/requests" "$http_port"
check_bounded http "$http_pid" "$before"
running "$requests_pid" || fail "the flooding client stopped: $(cat "$work/requests.err")"
body=$(timeout 20 curl -sS --max-time 10 "http://127.0.0.1:$http_port/") ||
    fail "curl was not served while the flood went on"
[ "$body" = "Hello, World!" ] || fail "curl got [$body]"
end "$requests_pid" "$yes_pid"
stop_server http
echo "PASS"
