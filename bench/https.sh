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
# HTTPS_LOAD_CORES (wrk's cores, default 8-11), HTTPS_PORT (the first port
# tried, default 24400). The servers run on cores 0 .. workers-1.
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
port=${HTTPS_PORT:-24400}
# The one protocol and suite both servers speak: TLS 1.3's default first
# choice, which the library's defaults negotiate with any OpenSSL client.
protocol=TLSv1.3
suite=TLS_AES_256_GCM_SHA384

say() { printf '\n== %s\n' "$*"; }

for tool in cmake ninja wrk nginx openssl taskset python3; do
  command -v "$tool" >/dev/null || { echo "https.sh: $tool is missing" >&2; exit 1; }
done
if ! nginx -V 2>&1 | grep -q -- --with-http_ssl_module; then
  echo "https.sh: this nginx has no ssl module (apt-get install nginx-full)" >&2
  exit 1
fi

say "building sockdispatch-http (release, TLS) in ${build#"$root"/}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOCKDISPATCH_BUILD_TESTS=OFF \
  -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF -DSOCKDISPATCH_TLS=ON >/dev/null
cmake --build "$build" --target sockdispatch-http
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
  local cores=0-$(($2 - 1))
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

run_one() {  # round server workers connections mode(keep|close)
  local round=$1 server=$2 workers=$3 conns=$4 mode=$5 t0 t1 out rps total errors wrk_cpu
  local extra=()
  [[ $mode == close ]] && extra=(-H "Connection: close")
  next_port
  start_server "$server" "$workers" "$port"
  t0=$(tree_ticks "$server_pid")
  out=$( { TIMEFORMAT='wrk_cpu %U %S'; time taskset -c "$load_cores" wrk -t 4 -c "$conns" -d "${seconds}s" \
           "${extra[@]}" "https://127.0.0.1:$port/"; } 2>&1)
  t1=$(tree_ticks "$server_pid")
  stop_server
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Socket errors:|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')
  wrk_cpu=$(awk '/^wrk_cpu/ {print $2 + $3}' <<<"$out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$mode" "$workers" "$conns" "$server" \
    "${rps:-0}" "${total:-0}" "$((t1 - t0))" "${wrk_cpu:-0}" "$errors" >>"$tsv"
  printf 'round %d %-5s %d worker(s) c=%-4s %-6s %10s req/s %7.1f us/req  wrk cpu %4.1f s %s\n' \
    "$round" "$mode" "$workers" "$conns" "$server" "${rps:-0}" \
    "$(awk -v t=$((t1 - t0)) -v k="$tck" -v n="${total:-0}" 'BEGIN {print (n > 0 ? t * 1e6 / k / n : 0)}')" \
    "${wrk_cpu:-0}" "$errors"
}

say "wrk -t4, ${seconds}s runs, $rounds rounds; servers on cores 0..N-1, wrk on $load_cores"
for round in $(seq "$rounds"); do
  order=(ours nginx)
  ((round % 2)) || order=(nginx ours)
  for workers in "${worker_counts[@]}"; do
    for conns in "${concurrencies[@]}"; do
      for server in "${order[@]}"; do run_one "$round" "$server" "$workers" "$conns" keep; done
    done
  done
  if [[ $with_close == 1 ]]; then
    for server in "${order[@]}"; do run_one "$round" "$server" 1 64 close; done
  fi
done

say "writing the section \"HTTPS against nginx\" of ${results#"$root"/}"
python3 - "$tsv" "$tmp/negotiated" "$results" "$seconds" "$rounds" "$load_cores" "$tck" \
  "$(nginx -v 2>&1 | sed 's/.*nginx\///')" "$(openssl version | awk '{print $2}')" <<'EOF'
import os, statistics, sys
tsv, negotiated, results, seconds, rounds, load_cores, tck, nginx_version, openssl_version = sys.argv[1:]
tck = float(tck)
TITLE = "## HTTPS against nginx"
NOTES = """
"""

runs = {}
for line in open(tsv):
    f = line.rstrip("\n").split("\t")
    rnd, mode, workers, conns, server, rps, total, ticks, wrk_cpu = f[:9]
    key = (mode, int(workers), int(conns), server)
    n = int(total)
    runs.setdefault(key, []).append((float(rps), int(ticks) * 1e6 / tck / n if n else 0.0,
                                     float(wrk_cpu) / float(seconds), f[9].strip() if len(f) > 9 else ""))

def med(values):
    return statistics.median(values)

nego = {}
for line in open(negotiated):
    parts = line.split()
    nego[parts[0]] = parts[1:]
protocol, suite, group = (nego["ours"] + ["?", "?", "?"])[:3]

md = [TITLE, "",
      f"`bench/https.sh` (or `bench/run https`): `sockdispatch-http --tls-cert --tls-key` (the host layer's "
      f"example, TLS from `sockdispatch::tls` with its defaults) against nginx {nginx_version}, both on "
      f"OpenSSL {openssl_version}, with the same EC P-256 certificate made by `openssl req` for the run. "
      f"Both negotiate {protocol} with {suite} and key exchange {group} (checked with `openssl s_client` "
      f"before the load; nginx is set to `ssl_protocols {protocol}` and `ssl_conf_command Ciphersuites "
      f"{suite}`, the suite ours and wrk agree on by default). nginx: `reuseport` (a listening socket per "
      f"worker, as ours), session tickets on, `ssl_session_cache builtin:1024` (ours: OpenSSL's cache of 1024), "
      f"`keepalive_requests 1000000`, `access_log off`, `return 200 \"Hello, World!\"`. N workers: the "
      f"server (nginx's master and workers, our supervisor and workers) under `taskset -c 0..N-1`; wrk -t4 "
      f"on cores {load_cores}. {rounds} rounds of {seconds} s, the two servers back to back in each round, "
      f"their order reversed every other round; each run starts a fresh server, so the connections' "
      f"handshakes fall inside it. CPU per request: the utime+stime of the server's processes over the "
      f"run, over wrk's requests. Medians of the rounds; ratio = ours / nginx of the medians. wrk CPU: "
      f"wrk's utime+stime over the run's length, in cores (4 means the client was the limit).", "",
      "| workers | concurrency | server | requests/s (range) | CPU µs/request | ratio to nginx (requests/s) | "
      "ratio to nginx (CPU/request) | wrk CPU | goal ≥ 1.0x |",
      "|---:|---|---|---:|---:|---:|---:|---:|---|"]
keys = sorted({k[:3] for k in runs}, key=lambda k: (k[0] != "keep", k[1], k[2]))
for mode, workers, conns in keys:
    got = {}
    for server in ("ours", "nginx"):
        r = runs.get((mode, workers, conns, server), [])
        if r:
            got[server] = (med([x[0] for x in r]), med([x[1] for x in r]), med([x[2] for x in r]),
                           "; ".join(sorted({x[3] for x in r if x[3]})))
    if "ours" not in got or "nginx" not in got:
        continue
    conc = f"{conns}" + (", Connection: close" if mode == "close" else "")
    o, n = got["ours"], got["nginx"]
    rps_ratio = o[0] / n[0] if n[0] else 0
    cpu_ratio = o[1] / n[1] if n[1] else 0
    for server, v in (("sockdispatch", o), ("nginx", n)):
        last = server == "nginx"
        r = [x[0] for x in runs[(mode, workers, conns, "ours" if not last else "nginx")]]
        md.append(f"| {workers} | {conc} | {server} | {v[0]:,.0f} ({min(r):,.0f}-{max(r):,.0f}) | {v[1]:.1f} | "
                  + (f"{rps_ratio:.2f}x | {cpu_ratio:.2f}x |" if not last else "- | - |")
                  + f" {v[2]:.1f} | " + (("yes" if rps_ratio >= 1.0 else "no") if not last else "")
                  + (f" (wrk: {v[3]})" if v[3] else "") + " |")
md.append("")
md.append(NOTES.strip())
md.append("")
section = "\n".join(md) + "\n"

text = open(results).read() if os.path.exists(results) else "# Benchmark results\n"
start = text.find(TITLE + "\n")
if start < 0:
    text = text.rstrip("\n") + "\n\n" + section
else:
    end = text.find("\n## ", start + len(TITLE))
    text = text[:start] + section + ("\n" + text[end + 1:] if end >= 0 else "")
with open(results, "w") as f:
    f.write(text.rstrip("\n") + "\n")
print(f"https: {len(keys)} loads written to {results}")
EOF
