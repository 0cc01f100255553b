#!/usr/bin/env bash
# The example servers on both engines against a build from before the
# engine existed, the three interleaved in each round: the build of a base
# revision (one engine: the module's select), this tree on --engine select
# and this tree on --engine epoll. Writes the section "The engines against the
# build before them" of bench/RESULTS.md.
#
#   bench/engines.sh        (or bench/run engines)
#
# Rows: sockdispatch-http keep-alive and Connection: close (wrk -t4 -c64),
# --workers 4 keep-alive, HTTPS keep-alive and close, sockdispatch-relay's one
# stream, and sockdispatch-http under a slow-client attack (a probe's requests
# served within 2 s).
#
# Environment: ENGINES_BASE (the revision, default a33452c), ENGINES_ROUNDS
# (default 3), RUN_SECONDS (per wrk run, default 2), SERVER_CORE (default 0),
# LOAD_FIRST (default 2), ENGINES_ONE_MIB (the relay's stream, default 512),
# ENGINES_ATTACK (slow-head, stalled-body, slow-read, never-read or silent;
# default slow-head), ENGINES_PROBE_AFTER (default 5) and ENGINES_PROBE_SECONDS
# (default 10), BENCH_JOBS (compilers at once, default 8).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
base_rev=${ENGINES_BASE:-a33452c}
rounds=${ENGINES_ROUNDS:-3}
run_seconds=${RUN_SECONDS:-2}
server_core=${SERVER_CORE:-0}
load_first=${LOAD_FIRST:-2}
one_mib=${ENGINES_ONE_MIB:-512}
attack=${ENGINES_ATTACK:-slow-head}
probe_after=${ENGINES_PROBE_AFTER:-5}
probe_seconds=${ENGINES_PROBE_SECONDS:-10}
base_build=$root/build/bench-base
run_build=$root/build/bench-run
data=$run_build/data
load_cores=$load_first-$((load_first + 3))
# Four workers take four cores from SERVER_CORE on; wrk the four after them.
workers_cores=$server_core-$((server_core + 3))
workers_first_load=$((load_first > server_core + 3 ? load_first : server_core + 4))
workers_load=$workers_first_load-$((workers_first_load + 3))

case $attack in
  slow-head) attack_args=(slow-head --interval 1) ;;
  stalled-body) attack_args=(stalled-body --interval 1 --trickle 1) ;;
  slow-read) attack_args=(slow-read --interval 0.2 --read-bytes 16 --pipeline 1000) ;;
  never-read | silent) attack_args=("$attack") ;;
  *) echo "engines.sh: no attack $attack" >&2; exit 2 ;;
esac

for tool in git cmake ninja wrk openssl taskset ss python3; do
  command -v "$tool" >/dev/null || { echo "engines.sh: $tool is missing" >&2; exit 1; }
done

# ---- the builds ----
# The base revision is checked out in a worktree of its own, removed however
# the script ends.
base_tree=""
engines_exit() {
  if [[ -n $base_tree ]]; then
    git -C "$root" worktree remove --force "$base_tree" 2>/dev/null || rm -rf "$base_tree"
    git -C "$root" worktree prune
  fi
  bench_exit
}
trap engines_exit EXIT

base_commit=$(git -C "$root" rev-parse --verify --quiet "$base_rev^{commit}") \
  || { echo "engines.sh: no revision $base_rev" >&2; exit 1; }
run_commit=$(git -C "$root" rev-parse --short HEAD)
git -C "$root" diff --quiet HEAD -- src include examples || run_commit+=" (with changes)"
base_tree=$(mktemp -d)
git -C "$root" worktree add --detach "$base_tree" "$base_commit" >/dev/null 2>&1 \
  || { echo "engines.sh: git worktree add $base_rev failed" >&2; exit 1; }
say "building $base_rev (release, examples) in ${base_build#"$root"/}"
# Its cache names the worktree it was made from, a new directory each run.
rm -rf "$base_build"
release_build_from "$base_tree" "$base_build" -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_INSTALL=OFF \
  -- sockdispatch-http sockdispatch-relay
git -C "$root" worktree remove --force "$base_tree"
base_tree=""
say "building this tree (release, examples) in ${run_build#"$root"/}"
# Benchmarks and peers on as bench/run and bench/crowd.sh build here, tests for the slow client.
release_build "$run_build" -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_TESTS=ON \
  -DSOCKDISPATCH_BUILD_BENCHMARKS=ON -DSOCKDISPATCH_BENCH_PEERS=ON -DSOCKDISPATCH_INSTALL=OFF \
  -- sockdispatch-http sockdispatch-relay slow_client
mkdir -p "$data"
ulimit -n 4096

scratch=$(mktemp -d)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null

# ---- servers ----
# server_cmd SERVER PROGRAM: sets cmd, the command line of base, select or
# epoll's PROGRAM (http, relay); the base knows no --engine.
server_cmd() {
  if [[ $1 == base ]]; then
    cmd=("$base_build/examples/sockdispatch-$2")
  else
    cmd=("$run_build/examples/sockdispatch-$2" --engine "$1")
  fi
}

listening_sockets() { ss -Hltn "sport = :$1" | wc -l; }

# start_http SERVER CORES WORKERS [OPTION...]: sockdispatch-http on port 0;
# sets pid and port once each worker listens (the base announces its port
# before its workers do).
start_http() {
  local server=$1 cores=$2 workers=$3
  shift 3
  server_cmd "$server" http
  taskset -c "$cores" "${cmd[@]}" --port 0 --workers "$workers" "$@" >"$scratch/out" 2>/dev/null &
  pid=$!
  track "$pid"
  port=$(listening_port "$scratch/out")
  ((workers > 1)) || return 0
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || { echo "server $pid died" >&2; return 1; }
    if (($(listening_sockets "$port") >= workers)) && (($(children "$pid" | wc -l) >= workers)); then return 0; fi
    sleep 0.05
  done
  echo "the workers on port $port did not come up" >&2
  return 1
}

# One line of engines.tsv: round row server a b c [note]. For the wrk rows a
# is requests/s, b the server's CPU ticks (with its workers'), c requests.
record() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$1" "$2" "$3" "$4" "$5" "${6:-}" >>"$data/engines.tsv"
}

# wrk_row ROW SERVER CORES WORKERS URL-SCHEME WRK-CORES [WRK-OPTION...] -- [SERVER-OPTION...]
wrk_row() {
  local row=$1 server=$2 cores=$3 workers=$4 scheme=$5 wrk_cores=$6 wrk_options=() t0 t1 out rps total
  shift 6
  while (($#)) && [[ $1 != -- ]]; do wrk_options+=("$1"); shift; done
  (($#)) && shift
  start_http "$server" "$cores" "$workers" "$@"
  t0=$(tree_ticks "$pid")
  out=$(taskset -c "$wrk_cores" wrk -t 4 -c 64 -d "${run_seconds}s" "${wrk_options[@]}" "$scheme://127.0.0.1:$port/")
  t1=$(tree_ticks "$pid")
  stop "$pid"
  rps=$(wrk_rps "$out")
  total=$(wrk_requests "$out")
  record "$row" "$server" "${rps:-0}" $((t1 - t0)) "${total:-0}" \
    "$(awk '/Socket errors:|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')"
  printf '%10s req/s %7.1f us/request\n' "${rps:-0}" "$(per $((t1 - t0)) "$((${total:-0} * tck))" 1000000)"
}

# ---- the relay's one stream ----
# listening_wait PORT: up to 5 s for something to listen there, without
# connecting (a sink would take a probe for its stream).
listening_wait() {
  for _ in $(seq 100); do
    (($(listening_sockets "$1") > 0)) && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# a: seconds until the sink counted every byte, b: the relay's CPU ticks, c: bytes.
relay_row() {
  local server=$1 sink_port relay_port sink t0 t1 c0 c1 got bytes=$((one_mib * 1024 * 1024))
  sink_port=$(free_port)
  taskset -c $((load_first + 1)) python3 -c "$sink_py" "$sink_port" >"$scratch/count" &
  sink=$!
  track "$sink"
  listening_wait "$sink_port"
  relay_port=$(free_port)
  server_cmd "$server" relay
  taskset -c "$server_core" "${cmd[@]}" --listen "127.0.0.1:$relay_port" --to "127.0.0.1:$sink_port" \
    --max-connections 1000 >/dev/null 2>&1 &
  pid=$!
  track "$pid"
  listening_wait "$relay_port"
  c0=$(cpu_ticks "$pid")
  t0=$(date +%s.%N)
  taskset -c $((load_first + 3)) python3 -c "$source_py" "$relay_port" "$bytes"
  wait "$sink"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$pid")
  stop "$pid"
  got=$(<"$scratch/count")
  [[ $got == "$bytes" ]] || { echo "$server: the sink counted $got bytes of $bytes" >&2; exit 1; }
  local s
  s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  record relay "$server" "$s" $((c1 - c0)) "$bytes"
  printf '%6.2f GiB/s %6.3f CPU s per GiB\n' "$(per "$one_mib" "$s" "$(per 1 1024)")" \
    "$(per $((c1 - c0)) "$one_mib" "$(per 1024 "$tck")")"
}

# ---- a slow-client attack ----
# As bench/slow_clients.sh: the server under `ulimit -n 1024`, 1200 attacking
# connections, from ENGINES_PROBE_AFTER s on a probe every 100 ms with a 2 s
# deadline. a: probes served, b: the server's CPU ticks while the probe
# runs, c: probes made; the note: p99 latency and the server's counts.
slow_row() {
  local server=$1 attack_pid t0 t1 served made p99 counts
  server_cmd "$server" http
  with_fd_limit 1024 taskset -c "$server_core" "${cmd[@]}" --port 0 >"$scratch/out" 2>"$scratch/err" &
  pid=$!
  track "$pid"
  port=$(listening_port "$scratch/out")
  taskset -c "$load_cores" "$run_build/tests/slow_client" "${attack_args[@]}" --port "$port" --connections 1200 \
    --duration $((probe_after + probe_seconds + 4)) >/dev/null 2>&1 &
  attack_pid=$!
  track "$attack_pid"
  sleep "$probe_after"
  t0=$(cpu_ticks "$pid")
  taskset -c "$load_cores" "$run_build/tests/slow_client" probe --port "$port" --every 100 --deadline 2 \
    --duration "$probe_seconds" >"$scratch/probe" 2>&1 || true
  t1=$(cpu_ticks "$pid")
  stop "$attack_pid"
  stop "$pid"
  read -r served made < <(sed -n 's/^probe: served \([0-9]*\)\/\([0-9]*\) .*/\1 \2/p' "$scratch/probe")
  p99=$(sed -n 's/.*latency ms .* p99 \([0-9.]*\) .*/\1/p' "$scratch/probe")
  counts=$(sed -n 's/.*\(at the cap of .*\)$/\1/p' "$scratch/err")
  record slow "$server" "${served:-0}" $((t1 - t0)) "${made:-0}" "p99 ${p99:-?} ms; $counts"
  printf 'served %s/%s  p99 %s ms  CPU %.1f %% of a core  (%s)\n' "${served:-0}" "${made:-0}" "${p99:-?}" \
    "$(per $((t1 - t0)) "$((probe_seconds * tck))" 100)" "$counts"
}

# ---- the rounds ----
servers=(base select epoll)
rows=(http-keep http-close workers https-keep https-close relay slow)
: >"$data/engines.tsv"
say "$base_rev against this tree ($run_commit) on select and epoll: $rounds rounds of ${run_seconds}s"
echo "servers on core $server_core (4 workers: $workers_cores), wrk -t4 -c64 on $load_cores" \
  "(against the workers: $workers_load); attack $attack, probe from ${probe_after}s for ${probe_seconds}s"
tls=(--tls-cert "$scratch/cert.pem" --tls-key "$scratch/key.pem")
for round in $(seq "$rounds"); do
  order=("${servers[@]}")
  ((round % 2)) || mapfile -t order < <(printf '%s\n' "${servers[@]}" | tac)
  for row in "${rows[@]}"; do
    for server in "${order[@]}"; do
      printf 'round %d  %-11s %-6s ' "$round" "$row" "$server"
      case $row in
        http-keep) wrk_row "$row" "$server" "$server_core" 1 http "$load_cores" ;;
        http-close) wrk_row "$row" "$server" "$server_core" 1 http "$load_cores" -H 'Connection: close' ;;
        workers) wrk_row "$row" "$server" "$workers_cores" 4 http "$workers_load" ;;
        https-keep) wrk_row "$row" "$server" "$server_core" 1 https "$load_cores" -- "${tls[@]}" ;;
        https-close) wrk_row "$row" "$server" "$server_core" 1 https "$load_cores" -H 'Connection: close' \
                       -- "${tls[@]}" ;;
        relay) relay_row "$server" ;;
        slow) slow_row "$server" ;;
      esac
    done
  done
done

say "writing the section \"The engines against the build before them\" of bench/RESULTS.md"
python3 "$bench/engines_report.py" "$data/engines.tsv" "$bench/RESULTS.md" "$base_rev" "$run_commit" \
  "$rounds" "$run_seconds" "$server_core" "$load_cores" "$workers_cores" "$workers_load" "$one_mib" \
  "$attack" "$probe_after" "$probe_seconds"
