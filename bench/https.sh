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
# HTTPS_WIDE (the loads on more than one worker again with wrk -tTHREADS on
# CORES, default 8:6-13; empty: not), HTTPS_PORT (the first port
# tried, default 24400), HTTPS_FIRST_CORE (default 0): the servers run on cores
# HTTPS_FIRST_CORE .. HTTPS_FIRST_CORE + workers - 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench-https
results=$root/bench/RESULTS.md
seconds=${HTTPS_SECONDS:-3}
rounds=${HTTPS_ROUNDS:-3}
read -r -a worker_counts <<<"${HTTPS_WORKERS:-1 4}"
read -r -a concurrencies <<<"${HTTPS_CONNECTIONS:-64 256}"
with_close=${HTTPS_CLOSE:-1}
load_cores=${HTTPS_LOAD_CORES:-8-11}
threads=${HTTPS_THREADS:-4}
# With several workers wrk's own threads become the limit: the same loads
# again with more of them (THREADS:CORES; empty: not).
wide=${HTTPS_WIDE-8:6-13}
first_core=${HTTPS_FIRST_CORE:-0}
port=${HTTPS_PORT:-24400}
# The one protocol and suite both servers speak: TLS 1.3's default first
# choice, which the library's defaults agree on with an OpenSSL client (wrk).
protocol=TLSv1.3
suite=TLS_AES_256_GCM_SHA384

say() { printf '\n== %s\n' "$*"; }

for tool in cmake ninja wrk nginx openssl taskset ss ps python3; do
  command -v "$tool" >/dev/null || { echo "https.sh: $tool is missing" >&2; exit 1; }
done
if ! nginx -V 2>&1 | grep -q -- --with-http_ssl_module; then
  echo "https.sh: this nginx has no ssl module (apt-get install nginx-full)" >&2
  exit 1
fi

say "building sockdispatch-http (release, TLS) in ${build#"$root"/}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOCKDISPATCH_BUILD_TESTS=OFF \
  -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF -DSOCKDISPATCH_TLS=ON >/dev/null
cmake --build "$build" -j 6 --target sockdispatch-http
ours_bin=$build/examples/sockdispatch-http
ulimit -n 4096

tmp=$(mktemp -d)
server_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() { stop_server; rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

nginx_conf() {  # workers port
  local user=""
  # As root the workers would switch to nobody, who cannot enter the temporary directory.
  [[ $(id -u) == 0 ]] && user="user root;"
  cat <<EOF
worker_processes $1;
daemon off;
master_process on;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
$user
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    # reuseport: one listening socket per worker, as ours.
    listen 127.0.0.1:$2 ssl reuseport;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols $protocol;
    ssl_conf_command Ciphersuites $suite;
    ssl_session_tickets on;
    # What ours keeps: OpenSSL's own cache of 1024 sessions.
    ssl_session_cache builtin:1024;
    location / { return 200 "Hello, World!"; }
  }
}
EOF
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
next_port() {
  port=$((port + 1))
  while ! port_free "$port"; do port=$((port + 1)); done
}

children() { ps --ppid "$1" -o pid= 2>/dev/null || true; }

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
      taskset -c "$cores" "$ours_bin" --port "$3" --workers "$2" --tls-cert "$tmp/cert.pem" \
        --tls-key "$tmp/key.pem" >"$tmp/ours.out" 2>/dev/null &
      ;;
    nginx)
      nginx_conf "$2" "$3" >"$tmp/nginx.conf"
      taskset -c "$cores" nginx -p "$tmp" -c "$tmp/nginx.conf" 2>>"$tmp/nginx-error.log" &
      ;;
  esac
  server_pid=$!
  # One of ours is a single process, more a supervisor and its workers; nginx always has a master.
  local kids=$2
  [[ $1 == ours && $2 == 1 ]] && kids=0
  wait_ready "$server_pid" "$3" "$2" "$kids"
}

# utime+stime, in ticks, of the server and its children (nginx's master and
# workers, our supervisor and workers).
tree_ticks() {
  local pid total=0 t
  for pid in "$1" $(children "$1"); do
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}') || t=0  # after the name
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

negotiated() {  # port: "protocol suite group"
  echo | timeout 10 openssl s_client -connect "127.0.0.1:$1" -alpn http/1.1 2>/dev/null \
    | awk '/^New, / {v = $2; sub(",", "", v); c = $NF} /^Server Temp Key:/ {g = $4; sub(",", "", g)}
           /^ALPN protocol:/ {a = $3} END {print v, c, g, a}'
}

say "protocol and suite each server negotiates (openssl s_client)"
: >"$tmp/negotiated"
for server in ours nginx; do
  next_port
  start_server "$server" 1 "$port"
  got=$(negotiated "$port")
  stop_server
  printf '%-6s %s\n' "$server" "$got" | tee -a "$tmp/negotiated"
  read -r v c _ <<<"$got"
  if [[ $v != "$protocol" || $c != "$suite" ]]; then
    echo "https.sh: $server negotiated $v $c, not $protocol $suite" >&2
    exit 1
  fi
done

tsv=$tmp/https.tsv
: >"$tsv"
tck=$(getconf CLK_TCK)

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
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Socket errors:|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')
  wrk_cpu=$(awk '/^wrk_cpu/ {print $2 + $3}' <<<"$out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$mode" "$workers" "$conns" "$server" \
    "$threads" "${rps:-0}" "${total:-0}" "$((t1 - t0))" "${wrk_cpu:-0}" "$errors" >>"$tsv"
  printf 'round %d %-5s %d worker(s) c=%-4s wrk -t%-2s %-6s %10s req/s %7.1f us/req  wrk cpu %4.1f s %s\n' \
    "$round" "$mode" "$workers" "$conns" "$threads" "$server" "${rps:-0}" \
    "$(awk -v t=$((t1 - t0)) -v k="$tck" -v n="${total:-0}" 'BEGIN {print (n > 0 ? t * 1e6 / k / n : 0)}')" \
    "${wrk_cpu:-0}" "$errors"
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
  fi
done

say "writing the section \"HTTPS against nginx\" of ${results#"$root"/}"
python3 - "$tsv" "$tmp/negotiated" "$results" "$seconds" "$rounds" "$tck" "$threads" "$load_cores" "$wide" \
  "$first_core" "$(nginx -v 2>&1 | sed 's/.*nginx\///')" "$(openssl version | awk '{print $2}')" <<'EOF'
import os, statistics, sys
(tsv, negotiated, results, seconds, rounds, tck, threads, load_cores, wide, first_core, nginx_version,
 openssl_version) = sys.argv[1:]
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(results)))  # bench/, for results_md
import results_md
TITLE = "## HTTPS against nginx"
NOTES = """
Where the time goes (measured by hand before the read-ahead below, 1 worker, c = 256, `perf record` and
`strace -c` on the server): most of either server's CPU is the kernel's (TCP over loopback: ours about
65 % of the samples, nginx 56 %), then OpenSSL (libcrypto and libssl, about 23 % for both: AES-GCM, and
OpenSSL 3's lookups per record, OSSL_PARAM_locate and strcmp under EVP_CIPHER_CTX_ctrl, and
ERR_clear_error before each SSL_read and SSL_write); the server's own code is 3 to 4 % of ours (dispatch
walk, connection, parser) and 11.5 % of nginx. A request costs ours one read and one write now, nginx
two reads (the second returns EAGAIN) and one write. Before, ours read each record in two (its 5-byte
header, then its body): with read-ahead (`SSL_CTX_set_read_ahead`, the records beyond the first held in
the transport and counted as buffered input) ours' CPU per request fell by 11 % at c = 64 and 6 % at c =
256 (10 rounds of 3 s, old and new alternating). `SSL_MODE_RELEASE_BUFFERS` (frees a connection's record
buffers, about 34 KB, while they are empty) measured within the noise (-6 % at c = 256, +2.5 % at c =
64) and is not set: it saves memory, not time. With 4 workers wrk -t4 is about as busy as the servers,
so those rows are partly the client's; the -t8 rows load the servers to their cores. Connection: close
makes every request a new connection with its own handshake (OpenSSL 3.0's, two session tickets
included), about the same CPU for both servers and one core's worth at this rate, so the server is the
limit there; ours makes the same system calls per connection as nginx but for the two lifecycle lines
the module writes to stderr (to /dev/null here) and accept with two fcntl where nginx calls accept4.
Other jobs share this machine's cores: the ranges show how far one run moves; CPU per request moves less
than requests/s.
"""

runs = {}  # (mode, workers, connections, wrk threads) -> server -> [(rps, cpu us/request, wrk cores, errors)]
for line in open(tsv):
    f = line.rstrip("\n").split("\t")
    _, mode, workers, conns, server, t, rps, total, ticks, wrk_cpu = f[:10]
    n = int(total)
    runs.setdefault((mode, int(workers), int(conns), int(t)), {}).setdefault(server, []).append(
        (float(rps), int(ticks) * 1e6 / float(tck) / n if n else 0.0, float(wrk_cpu) / float(seconds),
         f[10].strip() if len(f) > 10 else ""))

def summary(r):
    rps = [x[0] for x in r]
    return dict(rps=statistics.median(rps), low=min(rps), high=max(rps),
                cpu=statistics.median(x[1] for x in r), cores=statistics.median(x[0] * x[1] / 1e6 for x in r),
                wrk=statistics.median(x[2] for x in r), errors="; ".join(sorted({x[3] for x in r if x[3]})))

nego = {}
for line in open(negotiated):
    parts = line.split()
    nego[parts[0]] = parts[1:]
protocol, suite, group = (nego["ours"] + ["?", "?", "?"])[:3]
cores = "0..N-1" if first_core == "0" else f"{first_core}..{first_core}+N-1"
wide_text = (f" The loads on more than one worker also with wrk -t{wide.split(':')[0]} on cores "
             f"{wide.split(':')[1]}, since there wrk -t{threads} is about as busy as the servers." if wide else "")

md = [TITLE, "",
      f"`bench/https.sh` (or `bench/run https`): `sockdispatch-http --tls-cert --tls-key` (the host layer's "
      f"example, TLS from `sockdispatch::tls` with its defaults) against nginx {nginx_version}, both on "
      f"OpenSSL {openssl_version}, with the same EC P-256 certificate made by `openssl req` for the run. "
      f"Both negotiate {protocol} with {suite} and key exchange {group} (checked with `openssl s_client` "
      f"before the load; nginx is set to `ssl_protocols {protocol}` and `ssl_conf_command Ciphersuites "
      f"{suite}`, the suite ours and wrk agree on by default). nginx: `reuseport` (a listening socket per "
      f"worker, as ours), session tickets on, `ssl_session_cache builtin:1024` (ours: OpenSSL's cache of "
      f"1024), `keepalive_requests 1000000`, `access_log off`, `return 200 \"Hello, World!\"`. N workers: "
      f"the server (nginx's master and workers, our supervisor and workers) under `taskset` on cores "
      f"{cores}; wrk -t{threads} on cores {load_cores}, keep-alive.{wide_text} {rounds} rounds of {seconds} s, "
      f"the two servers back to back in each round, their order reversed every other round; each run "
      f"starts a fresh server, so the connections' handshakes fall inside it. CPU per request: the "
      f"utime+stime of the server's processes over the run, over wrk's requests. Server cores and wrk "
      f"cores: each one's CPU over the run's length (N, or wrk's thread count, means that side was the "
      f"limit). Medians of the rounds, the range of requests/s in brackets; ratios: ours / nginx of the "
      f"medians. The goal: requests/s at least nginx's.", "",
      "| workers | load | server | requests/s (range) | CPU µs/request | server cores | wrk cores | "
      "ratio to nginx, requests/s | ratio to nginx, CPU/request | goal ≥ 1.0x |",
      "|---:|---|---|---:|---:|---:|---:|---:|---:|---|"]
keys = sorted(runs, key=lambda k: (k[0] != "keep", k[1], k[3], k[2]))
for key in keys:
    mode, workers, conns, t = key
    if "ours" not in runs[key] or "nginx" not in runs[key]:
        continue
    o, n = summary(runs[key]["ours"]), summary(runs[key]["nginx"])
    load = f"c = {conns}, wrk -t{t}" + (", Connection: close" if mode == "close" else "")
    rps_ratio = o["rps"] / n["rps"] if n["rps"] else 0
    cpu_ratio = o["cpu"] / n["cpu"] if n["cpu"] else 0
    for name, v in (("sockdispatch", o), ("nginx", n)):
        tail = (f"{rps_ratio:.2f}x | {cpu_ratio:.2f}x | {'yes' if rps_ratio >= 1.0 else 'no'}" if v is o
                else "- | - |")
        errors = f" wrk: {v['errors']}" if v["errors"] else ""
        md.append(f"| {workers} | {load} | {name} | {v['rps']:,.0f} ({v['low']:,.0f}-{v['high']:,.0f}) | "
                  f"{v['cpu']:.1f} | {v['cores']:.2f} | {v['wrk']:.1f} | {tail}{errors} |")
md += ["", " ".join(NOTES.split()), ""]
section = "\n".join(md) + "\n"

results_md.splice(results, section, before_goals=False)
print(f"https: {len(keys)} loads written to {results}")
EOF
