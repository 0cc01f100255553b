#!/usr/bin/env bash
# sockdispatch-relay against HAProxy in TCP mode (with and without
# `option splice-auto`) and socat, on loopback, in one run:
#   one stream: ONE_MIB MiB (default 2048) from a Python client through the relay
#     to a sink, timed until the sink has counted every byte;
#   concurrent: STREAMS streams (default 200) of STREAM_MIB MiB (default 64)
#     each, through the relay to sockdispatch-echo and back, every sha256
#     checked.
# Each relay runs on one core (taskset, RELAY_CORE, default 1), its clients
# and the backend elsewhere. ROUNDS (default 3) rounds, the median kept.
#   bench/relay.sh [--write-results]   also replaces the section in RESULTS.md
source "$(dirname "$0")/lib.sh"
for tool in haproxy socat sha256sum taskset ss; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
one_mib=${ONE_MIB:-2048}
streams=${STREAMS:-200}
stream_mib=${STREAM_MIB:-64}
rounds=${ROUNDS:-3}
relay_core=${RELAY_CORE:-1}
build=$root/build/bench-relay
release_build "$build" -DSOCKDISPATCH_BUILD_EXAMPLES=ON -- sockdispatch-relay sockdispatch-echo >/dev/null
relay_bin=$build/examples/sockdispatch-relay
echo_bin=$build/examples/sockdispatch-echo
scratch=$(mktemp -d)
ulimit -n 4096

# start_relay KIND LISTEN-PORT TARGET-PORT: sets relay_pid.
start_relay() {
  local kind=$1 port=$2 to=$3
  case $kind in
    sockdispatch)
      taskset -c "$relay_core" "$relay_bin" --listen "127.0.0.1:$port" --to "127.0.0.1:$to" \
        --max-connections 1000 >"$scratch/relay.out" 2>"$scratch/relay.err" &
      ;;
    haproxy | haproxy-splice)
      local splice=""
      [[ $kind == haproxy-splice ]] && splice="option splice-auto"
      cat >"$scratch/haproxy.cfg" <<CFG
global
  maxconn 1000
  nbthread 1
defaults
  mode tcp
  timeout connect 10s
  timeout client 300s
  timeout server 300s
  $splice
frontend in
  bind 127.0.0.1:$port
  default_backend out
backend out
  server s 127.0.0.1:$to
CFG
      taskset -c "$relay_core" haproxy -db -f "$scratch/haproxy.cfg" >"$scratch/relay.out" 2>&1 &
      ;;
    socat)
      taskset -c "$relay_core" socat -b 65536 "TCP-LISTEN:$port,reuseaddr,fork,backlog=512" "TCP:127.0.0.1:$to" \
        >"$scratch/relay.out" 2>&1 &
      ;;
  esac
  relay_pid=$!
  track "$relay_pid"
  listening "$port"
}

now() { date +%s.%N; }

# utime+stime of the relay and of its children waited for (socat's forks).
relay_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13 + $14 + $15}'; }

# listening PORT: up to 5 s for something to listen there, without
# connecting (a probe would be taken for the stream by a sink, and passed
# on to one by a relay).
listening() {
  for _ in $(seq 100); do
    [[ -n $(ss -Hltn "sport = :$1") ]] && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# One stream: seconds until the sink counted every byte, and the relay's CPU (ticks).
one_stream() {
  local kind=$1 sink_port relay_port t0 t1 c0 c1 got
  sink_port=$(free_port)
  taskset -c 3 python3 -c "$sink_py" "$sink_port" >"$scratch/count" &
  local sink=$!
  listening "$sink_port"
  relay_port=$(free_port)
  if [[ $kind == direct ]]; then
    sleep 5 & relay_pid=$!  # nothing in between; a stand-in to measure and stop
    track "$relay_pid"
  else
    start_relay "$kind" "$relay_port" "$sink_port"
  fi
  c0=$(relay_ticks "$relay_pid")
  t0=$(now)
  if [[ $kind == direct ]]; then relay_port=$sink_port; fi
  taskset -c 5 python3 -c "$source_py" "$relay_port" $((one_mib * 1024 * 1024))
  wait "$sink"
  t1=$(now)
  c1=$(relay_ticks "$relay_pid")
  stop "$relay_pid"
  got=$(cat "$scratch/count")
  [[ $got == $((one_mib * 1024 * 1024)) ]] || { echo "$kind: the sink counted $got bytes" >&2; exit 1; }
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') $((c1 - c0))"
}

# Concurrent streams through the relay to the echo server and back.
concurrent() {
  local kind=$1 relay_port t0 t1 c0 c1 i bad=0 pids=()
  relay_port=$(free_port)
  start_relay "$kind" "$relay_port" "$echo_port"
  c0=$(relay_ticks "$relay_pid")
  t0=$(now)
  for ((i = 0; i < streams; i++)); do
    (socat -b 65536 -t 60 - "TCP:127.0.0.1:$relay_port" <"$scratch/blob" | sha256sum | cut -d' ' -f1 \
      >"$scratch/sum.$i") &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || bad=$((bad + 1)); done
  t1=$(now)
  c1=$(relay_ticks "$relay_pid")
  stop "$relay_pid"
  for ((i = 0; i < streams; i++)); do
    [[ $(cat "$scratch/sum.$i") == "$want" ]] || bad=$((bad + 1))
  done
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') $((c1 - c0)) $bad"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

head -c $((stream_mib * 1024 * 1024)) /dev/urandom >"$scratch/blob"
want=$(sha256sum <"$scratch/blob" | cut -d' ' -f1)
echo_port=$(free_port)
taskset -c 2 "$echo_bin" --port "$echo_port" --max-connections 1000 >/dev/null 2>&1 &
echo_pid=$!
track "$echo_pid"
wait_port "$echo_port"

kinds=(sockdispatch haproxy haproxy-splice socat)
declare -A one_s one_cpu many_s many_cpu many_bad
for kind in direct "${kinds[@]}"; do : >"$scratch/one.$kind"; done
for ((r = 1; r <= rounds; r++)); do
  for kind in direct "${kinds[@]}"; do
    read -r s c < <(one_stream "$kind")
    echo "round $r, one stream, $kind: $s s, $c ticks" >&2
    echo "$s $c" >>"$scratch/one.$kind"
  done
done
for kind in "${kinds[@]}"; do
  read -r s c b < <(concurrent "$kind")
  echo "$streams streams, $kind: $s s, $c ticks, $b bad" >&2
  many_s[$kind]=$s many_cpu[$kind]=$c many_bad[$kind]=$b
done
stop "$echo_pid"

table() {
  echo "| relay | one stream, GiB/s (median of $rounds) | relay CPU s per GiB | $streams × $stream_mib MiB echoed, s | relay CPU s | sha256 mismatches |"
  echo "|---|---:|---:|---:|---:|---:|"
  local kind s c gib
  gib=$(awk -v m="$one_mib" 'BEGIN {print m / 1024}')
  s=$(awk '{print $1}' "$scratch/one.direct" | median)
  printf '| (none: client to sink) | %.2f | - | - | - | - |\n' "$(per "$gib" "$s")"
  for kind in "${kinds[@]}"; do
    s=$(awk '{print $1}' "$scratch/one.$kind" | median)
    c=$(awk '{print $2}' "$scratch/one.$kind" | median)
    printf '| %s | %.2f | %.3f | %.1f | %.1f | %s |\n' "$kind" "$(per "$gib" "$s")" \
      "$(per "$c" "$gib" "$(per 1 "$tck")")" "${many_s[$kind]}" "$(per "${many_cpu[$kind]}" "$tck")" \
      "${many_bad[$kind]}"
  done
}
result=$(table)
echo "$result"

if [[ ${1:-} == --write-results ]]; then
  section=$(
    cat <<EOF
<!-- section: relay, written by bench/relay.sh -->
## A relay against HAProxy and socat

\`bench/relay.sh\`: sockdispatch-relay (plain on both sides), HAProxy $(haproxy -v | awk 'NR == 1 {print $3}') in \`mode tcp\` (one thread; with and without \`option splice-auto\`) and \`socat TCP-LISTEN,fork TCP\`, each on one core. One stream: $one_mib MiB from a Python client through the relay to a Python sink (the first row: the two alone, without a relay), timed until the sink has counted every byte; CPU is the relay's utime+stime. Concurrent: $streams streams of $stream_mib MiB at once through the relay to sockdispatch-echo and back, each checked by sha256; the time is until the last stream has ended (the clients and the echo server share the other cores, so this row is partly theirs).

$result
<!-- /section -->
EOF
  )
  python3 - "$bench/RESULTS.md" "$section" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = open(path).read()
pattern = re.compile(r"<!-- section: relay, written by bench/relay.sh -->.*?<!-- /section -->", re.S)
text = pattern.sub(lambda _: section, text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + section + "\n"
open(path, "w").write(text)
PY
fi
