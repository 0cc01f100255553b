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

source "$(dirname "$0")/lib.sh"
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

# ---- the table, from $data/slow_clients.tsv
write_section() {
  local section=$scratch/section.md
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
  python3 -B "$bench/benchlib.py" splice-marked "$bench/RESULTS.md" "$section"
  cat "$section"
}

scratch=$(mktemp -d)
if [ "$what" = report ]; then
  write_section
  exit 0
fi

say "building (release) in ${build#"$root"/}"
release_build "$build" -DSOCKDISPATCH_BUILD_TESTS=ON -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_INSTALL=OFF \
  -- sockdispatch-http sockdispatch-echo slow_client
slow=$build/tests/slow_client
mkdir -p "$data"
server_pid=""
attack_pid=""

peak_rss_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
alive() { [ -e "/proc/$1" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]; }

# start NAME: starts the server under `ulimit -n 1024` and sets port.
start() {
  local name=$1
  port=""
  case $name in
    http | echo)
      with_fd_limit 1024 taskset -c "$server_core" "$build/examples/sockdispatch-$name" --port 0 \
        >"$scratch/server.out" 2>"$scratch/server.err" &
      server_pid=$!
      track "$server_pid"
      port=$(listening_port "$scratch/server.out") || port=""
      ;;
    nginx)
      port=$(free_port)
      mkdir -p "$scratch/nginx"
      nginx_conf "$scratch/nginx" off 1 1024 crit "127.0.0.1:$port" >"$scratch/nginx/nginx.conf"
      with_fd_limit 1024 taskset -c "$server_core" nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" \
        >"$scratch/server.out" 2>"$scratch/server.err" &
      server_pid=$!
      track "$server_pid"
      wait_port "$port" || port=""
      ;;
  esac
  [ -n "$port" ] || { echo "$name did not start" >&2; exit 1; }
}

# The server's own counts, from its stats lines at SIGTERM.
server_counts() {
  sed -n 's/.*at the cap of \([0-9]*\), \([0-9]*\) evicted, \([0-9]*\) refused\(; \([0-9]*\) timed out\)\{0,1\}$/cap \1, evicted \2, refused \3, timed out \5/p' \
    "$scratch/server.err" | sed 's/, timed out $//'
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
      --duration "$attack_seconds" "$@" >"$scratch/attack.out" 2>&1 &
    attack_pid=$!
    track "$attack_pid"
  fi
  sleep "$probe_after"
  local t0 t1 status=alive
  t0=$(cpu_ticks "$server_pid")
  taskset -c "$load_cores" "$slow" probe "${proto[@]}" --port "$port" --every 100 --deadline 2 \
    --duration "$probe_seconds" >"$scratch/probe.out" 2>&1
  t1=$(cpu_ticks "$server_pid")
  local rss
  rss=$(peak_rss_kb "$server_pid")
  if [ -n "$attack_pid" ]; then
    stop "$attack_pid"
    attack_pid=""
  fi
  alive "$server_pid" || status=died
  stop "$server_pid"
  [ "$stop_status" = 0 ] || status=died
  server_pid=""
  local served latency cpu counts
  served=$(sed -n 's/^probe: served \([0-9]*\/[0-9]*\) (\([0-9.]*%\)).*/\1 (\2)/p' "$scratch/probe.out")
  latency=$(sed -n 's/.*latency ms p50 \([0-9.]*\) p99 \([0-9.]*\) max.*/\2/p' "$scratch/probe.out")
  cpu=$(awk -v t=$((t1 - t0)) -v hz="$tck" -v s="$probe_seconds" 'BEGIN { printf "%.1f", 100 * t / hz / s }')
  counts=$(server_counts)
  [ "$server" = nginx ] && counts="-"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$attack" "$connections" "$served" "$latency" \
    "$((rss / 1024))" "$cpu" "$status" "${counts:--}" >>"$data/slow_clients.tsv"
  printf 'served %-16s p99 %6s ms  peak RSS %4d MB  CPU %5s %%  %s  %s\n' "$served" "$latency" \
    "$((rss / 1024))" "$cpu" "$status" "${counts:-}"
  [ -s "$scratch/attack.out" ] && sed 's/^/         attack: /' "$scratch/attack.out" | tail -n 1
  rm -f "$scratch/attack.out"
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
