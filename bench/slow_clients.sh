#!/usr/bin/env bash
# Availability under clients that are slow on purpose: each attack opens
# more connections than the server holds, and from PROBE_AFTER seconds into
# it a well-behaved client makes a request every 100 ms for PROBE_SECONDS,
# each on a new connection with a 2 s deadline. Writes a table into the
# "Slow clients" section of bench/RESULTS.md.
#
#   bench/slow_clients.sh            every attack, on sockdispatch-http and -echo (about 12 minutes)
#   bench/slow_clients.sh nginx      also nginx with 1024 worker connections, where installed
#   bench/slow_clients.sh report     only the section again, from the last run's data
#
# The servers run with `ulimit -n 1024`, so their default connection cap is
# what fits under it. Environment: CONNECTIONS (default 1200), PROBE_AFTER
# (15), PROBE_SECONDS (30), SERVER_CORE (0), LOAD_CORES (2-5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench-slow
data=$build/data
connections=${CONNECTIONS:-1200}
probe_after=${PROBE_AFTER:-15}
probe_seconds=${PROBE_SECONDS:-30}
server_core=${SERVER_CORE:-0}
load_cores=${LOAD_CORES:-2-5}
what=${1:-}
with_nginx=no
[ "$what" = nginx ] && with_nginx=yes

say() { printf '\n== %s\n' "$*"; }

# ---- the table, from $data/slow_clients.tsv
write_section() {
  local section=$work/section.md results=$root/bench/RESULTS.md
  {
    echo "<!-- section: slow clients, written by bench/slow_clients.sh -->"
    echo "## Slow clients"
    echo
    echo "Each attack opens $connections connections (reopening each 250 ms after the server closes it) against a"
    echo "server started with \`ulimit -n 1024\`, so with its default cap (1008 for ours). From ${probe_after} s into the"
    echo "attack a well-behaved client makes a request every 100 ms for ${probe_seconds} s, each on a new connection with a"
    echo "2 s deadline (an HTTP GET, or an echo round trip). CPU is the server's share of one core while the probe"
    echo "runs; RSS is the server's peak. $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)."
    echo
    echo "| server | attack | connections | served within 2 s | p99 latency (ms) | peak RSS (MB) | CPU (% of a core) | server | its counts |"
    echo "|---|---|---:|---:|---:|---:|---:|---|---|"
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, ($2 == "none" ? "-" : $3), $4, $5, $6, $7, $8, $9 }' \
      "$data/slow_clients.tsv"
    echo
    echo "Attacks: slow-head sends one header line a second and never ends the head; stalled-body one body byte a"
    echo "second of a 10 MB body; slow-read pipelines 1000 requests, then reads 16 bytes every 200 ms through a 2 KiB"
    echo "receive buffer; never-read sends requests (or bytes) without end and reads nothing; silent sends nothing."
    echo
    echo "Above the cap every newcomer evicts the quietest attacker, which comes back 250 ms later: about 670"
    echo "evictions a second, so the timeouts (10 s for a head) seldom get to act. The CPU under never-read and"
    echo "slow-read is that churn, each new connection filling its queues again, while every select pass looks at"
    echo "all 1008 descriptors; other work on the machine moves these shares by a third between runs. nginx (its"
    echo "defaults: 60 s for a head; 1024 worker connections) makes room by closing connections that have sent"
    echo "nothing, so a silent crowd does not hold it, but slow heads do until its timeout closes them."
    echo
    echo "Before eviction took connections just opened (and not read yet) last, and before the example servers"
    echo "fixed their send buffers and took smaller queues, the same attacks (probe for 15 s) served 39 % of the"
    echo "probes under slow heads and 18 % under stalled bodies, and never-read held HTTP at 97 % of a core and"
    echo "69 MB, echo at 95 % and 140 MB."
    echo "<!-- /section -->"
  } >"$section"
  python3 - "$results" "$section" <<'EOF'
import re, sys
path, section = sys.argv[1], open(sys.argv[2]).read()
try:
    text = open(path).read()
except FileNotFoundError:
    text = ""
pattern = re.compile(r"<!-- section: slow clients.*?<!-- /section -->\n", re.S)
text = pattern.sub(lambda m: section, text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + section
open(path, "w").write(text)
EOF
  cat "$section"
}

if [ "$what" = report ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  write_section
  exit 0
fi

say "building (release) in ${build#"$root"/}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOCKDISPATCH_BUILD_TESTS=ON \
  -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF -DSOCKDISPATCH_INSTALL=OFF >/dev/null
cmake --build "$build" --target sockdispatch-http sockdispatch-echo slow_client
slow=$build/tests/slow_client
mkdir -p "$data"
work=$(mktemp -d)
server_pid=""
attack_pid=""
cleanup() {
  # Only what this script started, by PID.
  for pid in $attack_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
peak_rss_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
alive() { [ -e "/proc/$1" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]; }

# A port nobody listens on, for nginx (ours pick their own).
free_port() {
  local port
  for port in $(seq 21100 21199); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  return 1
}

# start NAME: starts the server under `ulimit -n 1024` and sets port.
start() {
  local name=$1
  port=""
  case $name in
    http | echo)
      taskset -c "$server_core" bash -c 'ulimit -n 1024 && exec "$@"' - \
        "$build/examples/sockdispatch-$name" --port 0 >"$work/server.out" 2>"$work/server.err" &
      server_pid=$!
      for _ in $(seq 100); do
        port=$(sed -n 's/.*listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
        [ -n "$port" ] && break
        sleep 0.05
      done
      ;;
    nginx)
      port=$(free_port)
      mkdir -p "$work/nginx"
      cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; location / { return 200 "Hello, World!"; } }
}
EOF
      taskset -c "$server_core" bash -c 'ulimit -n 1024 && exec "$@"' - \
        nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/server.out" 2>"$work/server.err" &
      server_pid=$!
      for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.05
      done
      ;;
  esac
  [ -n "$port" ] || { echo "$name did not start" >&2; exit 1; }
}

# The server's own counts, from its stats lines at SIGTERM.
server_counts() {
  sed -n 's/.*at the cap of \([0-9]*\), \([0-9]*\) evicted, \([0-9]*\) refused\(; \([0-9]*\) timed out\)\{0,1\}$/cap \1, evicted \2, refused \3, timed out \5/p' \
    "$work/server.err" | sed 's/, timed out $//'
}

# run_case SERVER ATTACK ARGS...: one row of the table.
: >"$data/slow_clients.tsv"
run_case() {
  local server=$1 attack=$2
  shift 2
  local proto=() attack_seconds=$((probe_after + probe_seconds + 4))
  [ "$server" = echo ] && proto=(--echo)
  printf '%-6s %-13s ' "$server" "$attack"
  start "$server"
  if [ "$attack" != none ]; then
    taskset -c "$load_cores" "$slow" "$attack" "${proto[@]}" --port "$port" --connections "$connections" \
      --duration "$attack_seconds" "$@" >"$work/attack.out" 2>&1 &
    attack_pid=$!
  fi
  sleep "$probe_after"
  local t0 t1 status=alive
  t0=$(cpu_ticks "$server_pid")
  taskset -c "$load_cores" "$slow" probe "${proto[@]}" --port "$port" --every 100 --deadline 2 \
    --duration "$probe_seconds" >"$work/probe.out" 2>&1
  t1=$(cpu_ticks "$server_pid")
  local rss
  rss=$(peak_rss_kb "$server_pid")
  if [ -n "$attack_pid" ]; then
    kill "$attack_pid" 2>/dev/null || true
    wait "$attack_pid" 2>/dev/null || true
    attack_pid=""
  fi
  alive "$server_pid" || status=died
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || status=died
  server_pid=""
  local served latency cpu counts
  served=$(sed -n 's/^probe: served \([0-9]*\/[0-9]*\) (\([0-9.]*%\)).*/\1 (\2)/p' "$work/probe.out")
  latency=$(sed -n 's/.*latency ms p50 \([0-9.]*\) p99 \([0-9.]*\) max.*/\2/p' "$work/probe.out")
  cpu=$(awk -v t=$((t1 - t0)) -v hz="$ticks_per_second" -v s="$probe_seconds" 'BEGIN { printf "%.1f", 100 * t / hz / s }')
  counts=$(server_counts)
  [ "$server" = nginx ] && counts="-"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$attack" "$connections" "$served" "$latency" \
    "$((rss / 1024))" "$cpu" "$status" "${counts:--}" >>"$data/slow_clients.tsv"
  printf 'served %-16s p99 %6s ms  peak RSS %4d MB  CPU %5s %%  %s  %s\n' "$served" "$latency" \
    "$((rss / 1024))" "$cpu" "$status" "${counts:-}"
  [ -s "$work/attack.out" ] && sed 's/^/         attack: /' "$work/attack.out" | tail -n 1
  rm -f "$work/attack.out"
}

say "$connections connections per attack; the probe from ${probe_after} s for ${probe_seconds} s; server on core $server_core"
# Attack parameters: one header line a second; 1000 pipelined requests then
# 16 bytes of the answers every 200 ms through a 2 KiB receive buffer; one
# body byte a second; requests without end, never read; nothing at all.
# Every closed connection is reopened 250 ms later.
slow_head=(slow-head --interval 1)
slow_read=(slow-read --interval 0.2 --read-bytes 16 --pipeline 1000)
stalled_body=(stalled-body --interval 1 --trickle 1)
never_read=(never-read)
silent=(silent)
for server in http echo; do
  run_case "$server" none
  if [ "$server" = http ]; then
    run_case "$server" "${slow_head[@]}"
    run_case "$server" "${stalled_body[@]}"
  fi
  run_case "$server" "${slow_read[@]}"
  run_case "$server" "${never_read[@]}"
  run_case "$server" "${silent[@]}"
done
if [ "$with_nginx" = yes ] && command -v nginx >/dev/null; then
  run_case nginx none
  run_case nginx "${slow_head[@]}"
  run_case nginx "${slow_read[@]}"
  run_case nginx "${silent[@]}"
fi

say "writing the Slow clients section of bench/RESULTS.md"
write_section
