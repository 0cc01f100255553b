#!/usr/bin/env bash
# HTTPS against nginx: sockdispatch-http (the host layer's example, TLS from
# sockdispatch::tls) and nginx with the same certificate, protocol and
# cipher suite, under wrk; requests/s and the server's CPU per request, for 1
# and 4 workers. Writes the section "HTTPS against nginx" of bench/RESULTS.md.
#
#   bench/https.sh            (or bench/run https)
#
# Environment: HTTPS_SECONDS (per wrk run, default 3), HTTPS_ROUNDS (default 3),
# HTTPS_WORKERS (default "1 4"), HTTPS_CONNECTIONS (default "64 256"),
# HTTPS_CLOSE (1: also the row with a new connection per request; default 1),
# HTTPS_LOAD_CORES (wrk's cores, default 8-11), HTTPS_THREADS (wrk's, default 4),
# HTTPS_WIDE (the loads on more than one worker, and Connection: close, again with wrk -tTHREADS on
# CORES, default 8:6-13; empty: not), HTTPS_PORT (the first port
# tried, default 24400), HTTPS_FIRST_CORE (default 0): the servers run on cores
# HTTPS_FIRST_CORE .. HTTPS_FIRST_CORE + workers - 1. HTTPS_KEEP=DIR keeps the
# measurements (https.tsv, negotiated) there.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
build=$root/build/bench-https
results=$bench/RESULTS.md
seconds=${HTTPS_SECONDS:-3}
rounds=${HTTPS_ROUNDS:-3}
read -r -a worker_counts <<<"${HTTPS_WORKERS:-1 4}"
read -r -a concurrencies <<<"${HTTPS_CONNECTIONS:-64 256}"
with_close=${HTTPS_CLOSE:-1}
load_cores=${HTTPS_LOAD_CORES:-8-11}
threads=${HTTPS_THREADS:-4}
# With several workers, and with a handshake per request, wrk's own threads
# become the limit: the same loads again with more of them (THREADS:CORES;
# empty: not).
wide=${HTTPS_WIDE-8:6-13}
first_core=${HTTPS_FIRST_CORE:-0}
port=${HTTPS_PORT:-24400}
# The one protocol and suite both servers speak: TLS 1.3's default first
# choice, which the library's defaults agree on with an OpenSSL client (wrk).
protocol=TLSv1.3
suite=TLS_AES_256_GCM_SHA384

for tool in cmake ninja wrk nginx openssl taskset ss ps python3; do
  command -v "$tool" >/dev/null || { echo "https.sh: $tool is missing" >&2; exit 1; }
done
if ! nginx_has_ssl; then
  echo "https.sh: this nginx has no ssl module (apt-get install nginx-full)" >&2
  exit 1
fi

say "building sockdispatch-http (release, TLS) in ${build#"$root"/}"
release_build "$build" -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_TLS=ON -- sockdispatch-http
ours_bin=$build/examples/sockdispatch-http
ulimit -n 4096

scratch=$(mktemp -d)
server_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    stop "$server_pid"
    server_pid=""
  fi
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null

next_port() {
  port=$((port + 1))
  while ! port_free "$port"; do port=$((port + 1)); done
}

listening() { ss -Hltn "sport = :$1" | wc -l; }

# Up once every worker listens: with SO_REUSEPORT the kernel spreads new
# connections over the sockets listening at the time, and wrk opens all of
# its connections at the start.
wait_ready() {  # pid port listening-sockets child-processes
  local pid=$1 p=$2 n=$3 kids=$4
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || { echo "server $pid died" >&2; return 1; }
    if (($(listening "$p") >= n)) && (($(children "$pid" | wc -l) >= kids)); then return 0; fi
    sleep 0.05
  done
  echo "server on port $p did not come up" >&2
  return 1
}

start_server() {  # server workers port
  local cores=$first_core-$((first_core + $2 - 1))
  case $1 in
    ours)
      # The lifecycle lines the module writes on stderr for each connection go nowhere.
      taskset -c "$cores" "$ours_bin" --port "$3" --workers "$2" --tls-cert "$scratch/cert.pem" \
        --tls-key "$scratch/key.pem" >"$scratch/ours.out" 2>/dev/null &
      ;;
    nginx)
      # reuseport: one listening socket per worker, as ours. Session cache:
      # what ours keeps, OpenSSL's own cache of 1024 sessions.
      nginx_setup "$scratch" on "$2" 4096 warn "127.0.0.1:$3 ssl reuseport" "keepalive_requests 1000000;" \
        "ssl_certificate $scratch/cert.pem;" "ssl_certificate_key $scratch/key.pem;" "ssl_protocols $protocol;" \
        "ssl_conf_command Ciphersuites $suite;" "ssl_session_tickets on;" "ssl_session_cache builtin:1024;"
      taskset -c "$cores" "${nginx_cmd[@]}" 2>>"$scratch/error.log" &
      ;;
  esac
  server_pid=$!
  track "$server_pid"
  # One of ours is a single process, more a supervisor and its workers; nginx always has a master.
  local kids=$2
  [[ $1 == ours && $2 == 1 ]] && kids=0
  wait_ready "$server_pid" "$3" "$2" "$kids"
}

negotiated() {  # port: "protocol suite group"
  echo | timeout 10 openssl s_client -connect "127.0.0.1:$1" -alpn http/1.1 2>/dev/null \
    | awk '/^New, / {v = $2; sub(",", "", v); c = $NF} /^Server Temp Key:/ {g = $4; sub(",", "", g)}
           /^ALPN protocol:/ {a = $3} END {print v, c, g, a}'
}

say "protocol and suite each server negotiates (openssl s_client)"
: >"$scratch/negotiated"
for server in ours nginx; do
  next_port
  start_server "$server" 1 "$port"
  got=$(negotiated "$port")
  stop_server
  printf '%-6s %s\n' "$server" "$got" | tee -a "$scratch/negotiated"
  read -r v c _ <<<"$got"
  if [[ $v != "$protocol" || $c != "$suite" ]]; then
    echo "https.sh: $server negotiated $v $c, not $protocol $suite" >&2
    exit 1
  fi
done

tsv=$scratch/https.tsv
: >"$tsv"

run_one() {  # round server workers connections mode(keep|close) wrk-threads wrk-cores
  local round=$1 server=$2 workers=$3 conns=$4 mode=$5 threads=$6 cores=$7 t0 t1 out rps total errors wrk_cpu
  local extra=()
  [[ $mode == close ]] && extra=(-H "Connection: close")
  next_port
  start_server "$server" "$workers" "$port"
  t0=$(tree_ticks "$server_pid")
  out=$( { TIMEFORMAT='wrk_cpu %U %S'; time taskset -c "$cores" wrk -t "$threads" -c "$conns" -d "${seconds}s" \
           "${extra[@]}" "https://127.0.0.1:$port/"; } 2>&1)
  t1=$(tree_ticks "$server_pid")
  stop_server
  rps=$(wrk_rps "$out")
  total=$(wrk_requests "$out")
  errors=$(awk '/Socket errors:|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')
  wrk_cpu=$(awk '/^wrk_cpu/ {print $2 + $3}' <<<"$out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$mode" "$workers" "$conns" "$server" \
    "$threads" "${rps:-0}" "${total:-0}" "$((t1 - t0))" "${wrk_cpu:-0}" "$errors" >>"$tsv"
  printf 'round %d %-5s %d worker(s) c=%-4s wrk -t%-2s %-6s %10s req/s %7.1f us/req  wrk cpu %4.1f s %s\n' \
    "$round" "$mode" "$workers" "$conns" "$threads" "$server" "${rps:-0}" \
    "$(per $((t1 - t0)) "$((${total:-0} * tck))" 1000000)" "${wrk_cpu:-0}" "$errors"
}

say "wrk -t$threads, ${seconds}s runs, $rounds rounds; servers on cores $first_core.., wrk on $load_cores"
for round in $(seq "$rounds"); do
  order=(ours nginx)
  ((round % 2)) || order=(nginx ours)
  for workers in "${worker_counts[@]}"; do
    for conns in "${concurrencies[@]}"; do
      for server in "${order[@]}"; do run_one "$round" "$server" "$workers" "$conns" keep "$threads" "$load_cores"; done
      ((workers > 1)) && [[ -n $wide ]] || continue
      for server in "${order[@]}"; do
        run_one "$round" "$server" "$workers" "$conns" keep "${wide%%:*}" "${wide#*:}"
      done
    done
  done
  if [[ $with_close == 1 ]]; then
    for server in "${order[@]}"; do run_one "$round" "$server" 1 64 close "$threads" "$load_cores"; done
    # Each request a client handshake too: wrk -t4 is as busy as the server.
    if [[ -n $wide ]]; then
      for server in "${order[@]}"; do run_one "$round" "$server" 1 64 close "${wide%%:*}" "${wide#*:}"; done
    fi
  fi
done

if [[ -n ${HTTPS_KEEP:-} ]]; then cp "$tsv" "$scratch/negotiated" "$HTTPS_KEEP"/; fi
say "writing the section \"HTTPS against nginx\" of ${results#"$root"/}"
python3 "$bench/https_report.py" "$tsv" "$scratch/negotiated" "$results" "$seconds" "$rounds" "$threads" \
  "$load_cores" "$wide" "$first_core" "$(nginx -v 2>&1 | sed 's/.*nginx\///')" "$(openssl version | awk '{print $2}')"
