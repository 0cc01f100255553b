#!/usr/bin/env bash
# Crowds of idle keep-alive connections: what holding them costs a server
# that answers a few busy ones.
#
#   bench/crowd.sh peers   the host layer's responder on both engines against
#                          the epoll loop, libevent, libuv and asio, with
#                          0 to 19,000 idle connections and 16 active (wrk,
#                          16-deep pipelining); the plot of CPU per request
#   bench/crowd.sh nginx   sockdispatch-http (its defaults) and the layer's
#                          responder on epoll against nginx's single worker,
#                          each holding 10,000 idle and answering wrk -c64
#   bench/crowd.sh all     both (the default)
#
# Each writes its section of bench/RESULTS.md. Environment: RUN_SECONDS (per
# wrk run, default 2), CROWD_ROUNDS (default 3), CROWD_IDLE (the crowd sizes,
# default "0 900 1000 5000 10000 19000"), SERVER_CORE (default 0), LOAD_FIRST
# (default 2), CROWD_CORE (default 14), CROWD_LIMIT (descriptors per process,
# default 20000 or the hard limit if lower), CROWD_BUILD (the build directory,
# default build/bench-run). CROWD_ALT_BUILD: a release build of another branch
# with examples and peers, whose sockdispatch-http and layer_http the nginx
# half runs beside this one's in the same rounds (not rebuilt here), named
# CROWD_ALT_LABEL.
set -euo pipefail

what=${1:-all}
source "$(dirname "$0")/lib.sh"
build=${CROWD_BUILD:-$root/build/bench-run}
data=$build/data
run_seconds=${RUN_SECONDS:-2}
rounds=${CROWD_ROUNDS:-3}
server_core=${SERVER_CORE:-0}
load_first=${LOAD_FIRST:-2}
crowd_core=${CROWD_CORE:-14}
idle_sizes=(${CROWD_IDLE:-0 900 1000 5000 10000 19000})
hard=$(ulimit -Hn)
limit=${CROWD_LIMIT:-20000}
[[ $hard == unlimited ]] || ((limit <= hard)) || limit=$hard
# select watches descriptors below 1024 only: no larger crowd is tried on it.
select_most=900

say "building (release) in ${build#"$root"/}"
release_build "$build" -DSOCKDISPATCH_BUILD_BENCHMARKS=ON -DSOCKDISPATCH_BENCH_PEERS=ON \
  -DSOCKDISPATCH_BUILD_EXAMPLES=ON -- layer_http epoll_http libevent_http libuv_http asio_http idle_crowd \
  sockdispatch-http
mkdir -p "$data"
ulimit -n "$limit"

# ---- the crowd ----
# start_crowd PORT COUNT SECONDS: COUNT idle connections held by a coprocess
# on the crowd's core; returns once all are in place.
start_crowd() {
  coproc crowd { exec taskset -c "$crowd_core" "$build/bench/peers/idle_crowd" "$1" "$2" "$3"; }
  crowd_pid=$crowd_PID
  track "$crowd_pid"
  local line=""
  read -r -t 120 line <&"${crowd[0]}" || true
  [[ $line == ready ]] || { echo "the crowd of $2 did not come up" >&2; return 1; }
}
# How many of the crowd's connections the server has closed by now.
crowd_dropped() {
  local line=""
  echo check >&"${crowd[1]}"
  read -r -t 10 line <&"${crowd[0]}" || true
  echo "${line#dropped }"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- peers ----
peer_servers=(layer-select layer-epoll epoll libevent libuv asio)

peer_one() {  # server idle port: one line of crowd_peers.tsv
  local server=$1 idle=$2 port=$3 bin args pid t0 t1 out dropped=0 rss
  case $server in
    layer-*) bin=$build/bench/peers/layer_http args=("$port" 600 "${server#layer-}") ;;
    *) bin=$build/bench/peers/${server}_http args=("$port" 600) ;;
  esac
  taskset -c "$server_core" "$bin" "${args[@]}" >/dev/null 2>"$data/crowd_server.err" &
  pid=$!
  track "$pid"
  wait_port "$port"
  crowd_pid=""
  if ((idle > 0)); then start_crowd "$port" "$idle" $((run_seconds + 60)); fi
  t0=$(cpu_ticks "$pid")
  out=$(taskset -c "$(seq -s, "$load_first" $((load_first + 7)))" wrk -t 8 -c 16 -d "${run_seconds}s" \
          -s "$bench/peers/pipeline.lua" "http://127.0.0.1:$port/" -- 16)
  t1=$(cpu_ticks "$pid")
  rss=$(rss_kb "$pid")
  if [[ -n $crowd_pid ]]; then dropped=$(crowd_dropped); stop "$crowd_pid"; fi
  stop "$pid"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$idle" "$server" "$(wrk_rps "$out")" "$((t1 - t0))" \
    "$(wrk_requests "$out")" "$dropped" "$rss" >> "$data/crowd_peers.tsv"
  printf '%10s req/s  cpu %5.2f s  %s of the crowd dropped  rss %s KB\n' "$(wrk_rps "$out")" \
    "$(per $((t1 - t0)) "$tck")" "$dropped" "$rss"
}

run_peers() {
  say "crowds: ${peer_servers[*]}; idle ${idle_sizes[*]} + 16 active; $rounds rounds of ${run_seconds}s"
  echo "server on core $server_core, wrk -t8 from core $load_first, the crowd on core $crowd_core;" \
    "ulimit -n $limit; select only up to $select_most idle"
  : > "$data/crowd_peers.tsv"
  local port=24000 idle server order
  for round in $(seq "$rounds"); do
    order=("${peer_servers[@]}")
    ((round % 2)) || mapfile -t order < <(printf '%s\n' "${peer_servers[@]}" | tac)
    for idle in "${idle_sizes[@]}"; do
      for server in "${order[@]}"; do
        [[ $server == layer-select ]] && ((idle > select_most)) && continue
        port=$((port + 1))
        printf 'round %d  idle %-6s %-13s ' "$round" "$idle" "$server"
        peer_one "$server" "$idle" "$port"
      done
    done
  done
}

# ---- against nginx ----
# nginx as bench/lib.sh writes it, one worker under a master; what holding
# the crowd needs and nothing else: the descriptor limit of the shell
# (ulimit -n), which its worker inherits, and worker_connections. nginx
# closes idle keep-alive connections to make room once less than a 16th of
# its connections is free, so the crowd, wrk's 64 and the listener must fit
# in 15/16 of them.
nginx_idle=${NGINX_IDLE:-10000}
alt_build=${CROWD_ALT_BUILD:-}
alt_label=${CROWD_ALT_LABEL:-another build}
nginx_worker_connections=$(((nginx_idle + 64 + 1) * 16 / 15 + 1024))

nginx_one() {  # server port: one line of crowd_nginx.tsv
  local server=$1 port=$2 pid serving t0 t1 out dropped rss0 rss1 said run=$scratch/run from=$build
  if [[ $server == *+alt ]]; then from=$alt_build; fi
  rm -rf "$run"
  mkdir "$run"
  if [[ $server == nginx ]]; then
    nginx_setup "$run" on 1 "$nginx_worker_connections" warn "127.0.0.1:$port"
    taskset -c "$server_core" "${nginx_cmd[@]}" -e "$run/error.log" 2> "$run/stderr" &
    pid=$!
    track "$pid"
    wait_port "$port"
    serving=$(children "$pid" | head -n 1)
    serving=${serving// /}
  elif [[ $server == layer-epoll* ]]; then
    taskset -c "$server_core" "$from/bench/peers/layer_http" "$port" 600 epoll > "$run/out" 2> "$run/err" &
    pid=$!
    track "$pid"
    wait_port "$port"
    serving=$pid
  else
    taskset -c "$server_core" "$from/examples/sockdispatch-http" --port "$port" > "$run/out" 2> "$run/err" &
    pid=$!
    track "$pid"
    wait_port "$port"
    serving=$pid
  fi
  start_crowd "$port" "$nginx_idle" $((run_seconds + 60))
  rss0=$(rss_kb "$serving")
  t0=$(cpu_ticks "$serving")
  out=$(taskset -c "$load_first-$((load_first + 3))" wrk -t 4 -c 64 -d "${run_seconds}s" "http://127.0.0.1:$port/")
  t1=$(cpu_ticks "$serving")
  rss1=$(rss_kb "$serving")
  dropped=$(crowd_dropped)
  stop "$crowd_pid"
  stop "$pid"
  if [[ $server == nginx ]]; then
    said="$(grep -c -e 'Too many open files' -e 'worker_connections are not enough' "$run/error.log" || true)"
    said="$said limit lines in error.log"
  else
    said=$(grep -e 'at the cap of' -e '^layer_http: cap' "$run/err" | sed 's/^[a-z_-]*: //')
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$server" "$(wrk_rps "$out")" "$((t1 - t0))" \
    "$(wrk_requests "$out")" "$rss0" "$rss1" "$dropped" "$said" >> "$data/crowd_nginx.tsv"
  printf '%10s req/s  cpu %5.2f s  rss %s -> %s KB  %s of the crowd dropped  (%s)\n' "$(wrk_rps "$out")" \
    "$(per $((t1 - t0)) "$tck")" "$rss0" "$rss1" "$dropped" "$said"
}

run_nginx() {
  need_nginx
  say "crowd against nginx: $nginx_idle idle + wrk -t4 -c64; $rounds rounds of ${run_seconds}s"
  echo "server on core $server_core, wrk on cores $load_first-$((load_first + 3)), the crowd on core $crowd_core;" \
    "ulimit -n $limit; nginx: 1 worker, worker_connections $nginx_worker_connections"
  scratch=$(mktemp -d)
  : > "$data/crowd_nginx.tsv"
  local port=25000 order server servers="sockdispatch-http layer-epoll nginx"
  if [[ -n $alt_build ]]; then servers="sockdispatch-http sockdispatch-http+alt layer-epoll layer-epoll+alt nginx"; fi
  for round in $(seq "$rounds"); do
    order=$servers
    ((round % 2)) || order=$(tr ' ' '\n' <<<"$servers" | tac | tr '\n' ' ')
    for server in $order; do
      port=$((port + 1))
      printf 'round %d  %-21s ' "$round" "$server"
      nginx_one "$server" "$port"
    done
  done
  printf 'nginx\t%s\n' "$(nginx -v 2>&1 | sed 's/.*: //')" > "$data/crowd_nginx.meta"
  printf 'worker_connections\t%s\nlimit\t%s\nidle\t%s\n' "$nginx_worker_connections" "$limit" "$nginx_idle" \
    >> "$data/crowd_nginx.meta"
  if [[ -n $alt_build ]]; then printf 'alt\t%s\n' "$alt_label" >> "$data/crowd_nginx.meta"; fi
}

need_nginx() { command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }; }

case $what in
  peers) run_peers ;;
  nginx) run_nginx ;;
  all) run_peers; run_nginx ;;
  *) echo "usage: bench/crowd.sh [peers|nginx|all]" >&2; exit 2 ;;
esac
python3 "$bench/crowd_report.py" "$data" "$bench" "$run_seconds" "$rounds"
echo "done: bench/RESULTS.md (idle crowds), bench/crowd_cpu.svg"
