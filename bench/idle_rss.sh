#!/usr/bin/env bash
# What an idle keep-alive connection costs a server in memory: sockdispatch-http
# (and nginx's single worker, for comparison) with COUNT connections on
# loopback, each answered once and then silent; the server's RSS before the
# first and once all are in place, and the difference per connection.
#
#   bench/idle_rss.sh [BUILD-DIR]
#
# BUILD-DIR: a build with sockdispatch-http in examples/ (another revision's,
# to compare); by default a release build in build/bench-idle.
# sockdispatch-http runs on its default engine, epoll, and on select; select
# watches descriptors below 1024 only, so it gets at most 1000 connections.
# Environment: IDLE_COUNT (default 10000 when the hard descriptor limit
# allows it, else 1000),
# IDLE_TLS (1: the same over TLS too, default 1), IDLE_NGINX (1: nginx too,
# default 1 if installed), IDLE_ROUNDS (default 3; the median is printed).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
hard_limit=$(ulimit -Hn)
[[ $hard_limit == unlimited ]] && hard_limit=1048576
if [[ -n ${IDLE_COUNT:-} ]]; then
  count=$IDLE_COUNT
elif ((hard_limit >= 10000 + 256)); then
  count=10000
else
  count=1000
fi
select_count=$((count < 1000 ? count : 1000))
with_tls=${IDLE_TLS:-1}
rounds=${IDLE_ROUNDS:-3}
with_nginx=${IDLE_NGINX:-$(command -v nginx >/dev/null && echo 1 || echo 0)}

if (($#)); then
  build=$1
else
  build=$root/build/bench-idle
  say "building sockdispatch-http (release) in ${build#"$root"/}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOCKDISPATCH_BUILD_TESTS=OFF \
    -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF -DSOCKDISPATCH_TLS=ON >/dev/null
  cmake --build "$build" -j 4 --target sockdispatch-http
fi
ours_bin=$build/examples/sockdispatch-http
fd_limit=$((count + 256 > 4096 ? count + 256 : 4096))
((fd_limit <= hard_limit)) || { echo "idle_rss.sh: $count connections need $fd_limit descriptors, the limit is $hard_limit" >&2; exit 1; }
ulimit -n "$fd_limit"
scratch=$(mktemp -d)
if ((with_tls)); then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
fi

# The crowd: COUNT connections one after another, each sends one request and
# reads its answer; then "ready", and it holds them until its stdin closes
# (or 120 s pass). Every socket operation has a 5 s timeout.
cat >"$scratch/crowd.py" <<'EOF'
import select, socket, ssl, sys
port, count, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT) if tls else None
if context:
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    if context:
        s = context.wrap_socket(s)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    answer = b""
    while b"Hello, World!" not in answer:
        got = s.recv(4096)
        if not got:
            sys.exit("connection %d: no answer" % i)
        answer += got
    held.append(s)
print("ready", flush=True)
select.select([sys.stdin], [], [], 120)
EOF

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

# measure NAME TLS(0|1) COUNT COMMAND...: appends the KB per idle connection to $scratch/kb.
measure() {
  local name=$1 tls=$2 count=$3 port server_pid before after crowd_pid line
  shift 3
  port=$(free_port)
  "$@" "$port" >"$scratch/server.out" 2>"$scratch/server.err" &
  server_pid=$!
  track "$server_pid"
  wait_port "$port"
  sleep 0.2
  before=$(rss_kb "$server_pid")
  coproc crowd { exec python3 "$scratch/crowd.py" "$port" "$count" "$tls"; }
  crowd_pid=$crowd_PID
  track "$crowd_pid"
  line=""
  read -r -t 120 line <&"${crowd[0]}" || true
  [[ $line == ready ]] || { echo "idle_rss.sh: the crowd did not get ready against $name" >&2; exit 1; }
  after=$(rss_kb "$server_pid")
  exec {crowd[1]}>&-
  stop "$crowd_pid"
  stop "$server_pid"
  printf '%-24s before %6d KB  after %6d KB  %6.2f KB per idle connection\n' "$name" "$before" "$after" \
    "$(per $((after - before)) "$count")"
  per $((after - before)) "$count" >>"$scratch/kb"
}

ours() { exec "$ours_bin" --workers 1 --engine epoll --port "$1"; }
ours_select() { exec "$ours_bin" --workers 1 --engine select --port "$1"; }
ours_tls() {
  exec "$ours_bin" --workers 1 --engine epoll --port "$1" --tls-cert "$scratch/cert.pem" --tls-key "$scratch/key.pem"
}
# nginx_idle LISTEN [SERVER-DIRECTIVE...]: nginx's single worker, with room
# for the crowd and no end to a connection's requests.
nginx_idle() {
  nginx_setup "$scratch" off 1 "$fd_limit" warn "$1" "keepalive_requests 1000000;" "${@:2}"
  exec "${nginx_cmd[@]}"
}
nginx_plain() { nginx_idle "127.0.0.1:$1"; }
nginx_tls() { nginx_idle "127.0.0.1:$1 ssl" "ssl_certificate $scratch/cert.pem;" "ssl_certificate_key $scratch/key.pem;"; }

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

cases=("sockdispatch-http:0:$count:ours")
((with_tls)) && cases+=("sockdispatch-http TLS:1:$count:ours_tls")
((with_nginx)) && cases+=("nginx:0:$count:nginx_plain")
if ((with_nginx && with_tls)) && nginx_has_ssl; then
  cases+=("nginx TLS:1:$count:nginx_tls")
fi
cases+=("sockdispatch-http select:0:$select_count:ours_select")
say "idle keep-alive connections ($count; $select_count on select), each answered once; $rounds rounds"
for c in "${cases[@]}"; do
  IFS=: read -r name tls n fn <<<"$c"
  : >"$scratch/kb"
  for ((r = 0; r < rounds; r++)); do measure "$name" "$tls" "$n" "$fn"; done
  printf '%s: %s KB per idle connection, %d of them (median of %d)\n' "$name" "$(median <"$scratch/kb")" "$n" "$rounds"
done
