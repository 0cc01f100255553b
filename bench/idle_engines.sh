#!/usr/bin/env bash
# The idle crowd on both of the loop's engines: sockdispatch-http with
# --engine select and --engine epoll, beside the peers of bench/peers, with
# 900 idle keep-alive connections and with 10,000 (select cannot hold those),
# 16 active ones via wrk with 16-deep pipelining. Prints one line per run
# and a table of medians: requests/s and the server's CPU seconds per
# 100,000 requests.
#
# Environment: RUN_SECONDS (per run, default 3), ROUNDS (default 3),
# SERVER_CORE (default 0), LOAD_CORES (default 2,3), CROWD_CORE (default 14).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$root/build/bench-idle
run_seconds=${RUN_SECONDS:-3}
rounds=${ROUNDS:-3}
server_core=${SERVER_CORE:-0}
load_cores=${LOAD_CORES:-2,3}
crowd_core=${CROWD_CORE:-14}

release_build "$build" -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_BENCHMARKS=ON \
  -DSOCKDISPATCH_BENCH_PEERS=ON -- sockdispatch-http idle_crowd sockdispatch_http epoll_http libevent_http \
  libuv_http asio_http
ulimit -n 20000 2>/dev/null || { echo "cannot raise the descriptor limit to 20000" >&2; exit 1; }
scratch=$(mktemp -d)
results=$scratch/runs.tsv

run_one() {  # server crowd
  local server=$1 crowd=$2 pid crowd_pid port t0 t1 out
  case $server in
    layer-*)
      taskset -c "$server_core" "$build/examples/sockdispatch-http" --port 0 --engine "${server#layer-}" \
        --idle-timeout 300 >"$scratch/server.out" 2>/dev/null &
      pid=$!
      track "$pid"
      port=$(listening_port "$scratch/server.out")
      ;;
    *)
      port=$(free_port)
      taskset -c "$server_core" "$build/bench/peers/${server}_http" "$port" 600 2>/dev/null &
      pid=$!
      track "$pid"
      wait_port "$port"
      ;;
  esac
  coproc crowd_proc { exec taskset -c "$crowd_core" "$build/bench/peers/idle_crowd" "$port" "$crowd" $((run_seconds + 60)); }
  crowd_pid=$crowd_proc_PID
  track "$crowd_pid"
  read -r -t 120 _ <&"${crowd_proc[0]}"
  t0=$(cpu_ticks "$pid")
  out=$(taskset -c "$load_cores" wrk -t 2 -c 16 -d "${run_seconds}s" -s "$bench/peers/pipeline.lua" \
          "http://127.0.0.1:$port/" -- 16)
  t1=$(cpu_ticks "$pid")
  stop "$pid"
  stop "$crowd_pid"
  printf '%s\t%s\t%s\t%s\t%s\n' "$server" "$crowd" "$(wrk_rps "$out")" "$((t1 - t0))" "$(wrk_requests "$out")" |
    tee -a "$results"
}

for ((round = 1; round <= rounds; ++round)); do
  for server in layer-select layer-epoll sockdispatch epoll libevent libuv asio; do run_one "$server" 900; done
  for server in layer-epoll epoll libevent libuv asio; do run_one "$server" 10000; done
done

python3 - "$results" "$tck" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    server, crowd, rps, ticks, requests = line.split()
    cpu = int(ticks) / int(sys.argv[2]) / (int(requests) / 1e5) if int(requests) else 0
    rows.setdefault((int(crowd), server), []).append((float(rps), cpu))
print("| idle | server | requests/s | CPU s per 100k requests |")
print("|---|---|---|---|")
for (crowd, server), runs in sorted(rows.items()):
    print(f"| {crowd} | {server} | {statistics.median(r for r, _ in runs):.0f} | "
          f"{statistics.median(c for _, c in runs):.3f} |")
EOF
