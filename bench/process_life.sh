#!/usr/bin/env bash
# Process life under load: SIGTERM and SIGHUP to sockdispatch-http --workers 4
# and to nginx with 4 workers (its graceful quit, SIGQUIT, and its reload,
# SIGHUP) while 64 keep-alive clients log every request and answer
# (examples/tests/life_clients.py) and wrk -c128 runs beside them; then the
# HTTPS certificate reload (files renamed over, SIGHUP) under wrk over https,
# TLS keep-alive clients and a loop of fresh handshakes, in one process and
# with --workers 2. Writes the section "Process life under load" of
# bench/RESULTS.md.
#
#   bench/process_life.sh      (or bench/run life)
#
# Environment: LIFE_SECONDS (wrk's run, default 6; the signal comes 2 s in),
# LIFE_ROUNDS (default 3), LIFE_CASES (some of stop:ours stop:nginx
# reload:ours reload:nginx https-one:ours https-workers:ours; default all),
# LIFE_CORES (the servers' cores, default 0-3), LIFE_LOAD_CORES (wrk's and the
# clients', default 4-7).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
build=$root/build/bench-life
seconds=${LIFE_SECONDS:-6}
rounds=${LIFE_ROUNDS:-3}
only=${LIFE_CASES:-}  # e.g. "stop:ours reload:nginx"; empty: every case
cores=${LIFE_CORES:-0-3}
load_cores=${LIFE_LOAD_CORES:-4-7}
clients_py=$root/examples/tests/life_clients.py
for tool in cmake ninja wrk nginx openssl taskset python3; do
  command -v "$tool" >/dev/null || { echo "process_life.sh: $tool is missing" >&2; exit 1; }
done

say "building sockdispatch-http (release, TLS) in ${build#"$root"/}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOCKDISPATCH_BUILD_TESTS=OFF \
  -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF -DSOCKDISPATCH_TLS=ON >/dev/null
cmake --build "$build" -j 4 --target sockdispatch-http
ours_bin=$build/examples/sockdispatch-http
ulimit -n 4096
scratch=$(mktemp -d)
tsv=$scratch/life.tsv
: >"$tsv"
for name in a b; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=cert-$name" \
    -keyout "$scratch/$name.key" -out "$scratch/$name.pem" 2>/dev/null
done

wrk_errors() {  # wrk output: "connect read write timeout non-2xx"
  awk '/Socket errors:/ {gsub(",", ""); c = $4; r = $6; w = $8; t = $10} /Non-2xx/ {n = $NF}
       END {printf "%d %d %d %d %d", c, r, w, t, n}' <<<"$1"
}
workers_of() { children "$1" | sort -n | tr '\n' ' '; }

# start SERVER(ours|nginx) [tls]: sets pid and port.
start() {
  local run=$scratch/run
  rm -rf "$run" && mkdir -p "$run"
  if [[ $1 == nginx ]]; then
    port=$(free_port)
    nginx_setup "$run" on 4 4096 warn "127.0.0.1:$port reuseport" "keepalive_requests 1000000;" \
      "default_type text/plain;"
    taskset -c "$cores" "${nginx_cmd[@]}" -e "$run/error.log" 2>"$run/err" &
    pid=$!
    track "$pid"
    wait_port "$port"
    for _ in $(seq 100); do (($(children "$pid" | wc -l) >= 4)) && break; sleep 0.05; done
  else
    taskset -c "$cores" "$ours_bin" --port 0 --shutdown-timeout 20 "${@:2}" >"$run/out" 2>"$run/err" &
    pid=$!
    track "$pid"
    port=$(listening_port "$run/out")
  fi
}

# under_load SCENARIO SERVER EVENT [server options]: one row of life.tsv.
under_load() {
  local scenario=$1 server=$2 event=$3 scheme=http tls=() status=-1 before after out errors loaded=$scratch/load
  shift 3
  [[ $scenario == https* ]] && { scheme=https; tls=(--tls); }
  if [[ $scheme == https ]]; then
    cp "$scratch/a.pem" "$scratch/live.pem" && cp "$scratch/a.key" "$scratch/live.key"
    start "$server" --tls-cert "$scratch/live.pem" --tls-key "$scratch/live.key" "$@"
  else
    start "$server" "$@"
  fi
  rm -f "$scratch/ready" "$scratch/end" "$scratch/subjects" && mkdir -p "$loaded"
  local n_clients=64 conns=128
  [[ $scheme == https ]] && { n_clients=16; conns=64; }
  taskset -c "$load_cores" python3 "$clients_py" "$port" "$n_clients" "$scratch/ready" "$scratch/end" "${tls[@]}" \
    --seconds $((seconds + 30)) >"$loaded/clients" 2>"$loaded/clients.err" &
  local clients=$!
  track "$clients"
  for _ in $(seq 600); do [[ -e $scratch/ready ]] && break; sleep 0.05; done
  local handshakes=""
  if [[ $scheme == https ]]; then
    (for _ in $(seq 2000); do
       [[ -e $scratch/end ]] && break
       s=$(echo | timeout 10 openssl s_client -connect "127.0.0.1:$port" 2>/dev/null | openssl x509 -noout -serial -subject 2>/dev/null | tr '\n' ' ')
       echo "${s:-failed}"
     done) >"$scratch/subjects" &
    handshakes=$!
    track "$handshakes"
  fi
  out=$(taskset -c "$load_cores" wrk -t 4 -c "$conns" -d "${seconds}s" "$scheme://127.0.0.1:$port/" &
        sleep 2
        before=$(workers_of "$pid")
        if [[ $scheme == https ]]; then
          cp "$scratch/b.pem" "$scratch/next.pem" && mv "$scratch/next.pem" "$scratch/live.pem"
          cp "$scratch/b.key" "$scratch/next.key" && mv "$scratch/next.key" "$scratch/live.key"
        fi
        kill "-$event" "$pid"
        after=""
        if [[ $event == HUP ]] && [[ -n $before ]]; then
          # A new set of workers once none of the old ones is left: up to 15 s.
          for _ in $(seq 300); do
            after=$(workers_of "$pid")
            left=0
            for p in $before; do [[ " $after " == *" $p "* ]] && left=1; done
            ((left == 0 && $(wc -w <<<"$after") == $(wc -w <<<"$before"))) && break
            sleep 0.05
          done
        fi
        echo "pids_before $before"
        echo "pids_after $after"
        wait)
  if [[ $event == HUP ]]; then
    # The clients end before the server, so that its stop is not counted.
    touch "$scratch/end"
    wait "$clients" || true
    stop "$pid"
    status=$stop_status
  else
    status=0
    wait "$pid" || status=$?
    local kept=() p
    for p in "${started[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
    started=("${kept[@]}")
    touch "$scratch/end"
    wait "$clients" || true
  fi
  [[ -n $handshakes ]] && { wait "$handshakes" || true; }
  errors=$(wrk_errors "$out")
  local renewed="" old_after=0 failed=0 new=0
  if [[ -s $scratch/subjects ]]; then
    new=$(grep -c 'cert-b' "$scratch/subjects" || true)
    failed=$(grep -c '^failed' "$scratch/subjects" || true)
    old_after=$(sed -n '/cert-b/,$p' "$scratch/subjects" | grep -c 'cert-a' || true)
    renewed="$(wc -l <"$scratch/subjects") handshakes: $new new, $old_after old after the first new, $failed failed"
  fi
  local pids_before pids_after new_set=-
  pids_before=$(awk '$1 == "pids_before" {$1 = ""; print}' <<<"$out" | xargs)
  pids_after=$(awk '$1 == "pids_after" {$1 = ""; print}' <<<"$out" | xargs)
  if [[ $event == HUP && -n $pids_before ]]; then
    new_set=yes
    for p in $pids_before; do [[ " $pids_after " == *" $p "* ]] && new_set=no; done
    [[ -n $pids_after ]] || new_set=no
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scenario" "$server" "$event" "$(cat "$loaded/clients")" \
    "$errors" "$(wrk_requests "$out")" "$status" "$new_set" "$pids_before -> $pids_after" "$renewed" >>"$tsv"
  printf '%-12s %-6s SIG%-4s clients: %s; wrk: %s requests, errors c/r/w/t/non-2xx %s; exit %s; new workers %s %s\n' \
    "$scenario" "$server" "$event" "$(cat "$loaded/clients")" "$(wrk_requests "$out")" "$errors" "$status" \
    "$new_set" "$renewed"
}

picked() { [[ -z $only || " $only " == *" $1:$2 "* ]]; }
cases=("stop ours TERM --workers 4" "stop nginx QUIT" "reload ours HUP --workers 4" "reload nginx HUP"
       "https-one ours HUP" "https-workers ours HUP --workers 2")
say "$rounds rounds; 64 logging keep-alive clients and wrk -t4 -c128 -d${seconds}s (https: 16 TLS clients, wrk -c64," \
  "fresh handshakes in a loop), the signal 2 s in"
for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    read -r -a words <<<"$c"
    picked "${words[0]}" "${words[1]}" || continue
    printf 'round %d  ' "$round"
    under_load "${words[@]}"
  done
done

say "writing the section \"Process life under load\" of bench/RESULTS.md"
python3 - "$tsv" "$bench/RESULTS.md" "$seconds" "$(nproc)" "$(nginx -v 2>&1 | sed 's/.*nginx\///')" <<'PY'
import re, sys
tsv, results, seconds, cpus, nginx = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(tsv)]
out = ["## Process life under load", "",
       "`bench/process_life.sh` (`bench/run life`), %s cores, nginx %s. Each row: one server under 64 keep-alive "
       "clients that log every request and answer (`examples/tests/life_clients.py`; they connect again after "
       "`Connection: close`, a refused connect is retried every 20 ms) and wrk -t4 -c128 -d%ss, the signal 2 s in; "
       "the HTTPS rows have 16 such clients over TLS, wrk -c64 over https, and a loop of fresh `openssl s_client` "
       "handshakes, the certificate files renamed over just before SIGHUP. *lost*: sent and never answered. wrk's "
       "errors: connect/read/write/timeout/non-2xx; after a stop its connects are refused, which it counts as write "
       "errors (the server is gone), so read errors and timeouts are the ones that mean a request cut short."
       % (cpus, nginx, seconds), "",
       "| case | server | signal | clients: sent / answered / lost / reconnects | wrk requests | wrk errors c/r/w/t/n | exit | new worker set | handshakes |",
       "|---|---|---|---|---|---|---|---|---|"]
for r in rows:
    scenario, server, event, clients, errors, requests, status, new_set, pids, renewed = (r + [""] * 10)[:10]
    c = dict(zip(clients.split()[0::2], clients.split()[1::2]))
    out.append("| %s | %s | SIG%s | %s / %s / %s / %s | %s | %s | %s | %s | %s |" % (
        scenario, "sockdispatch-http" if server == "ours" else "nginx", event, c.get("sent", "?"),
        c.get("answered", "?"), c.get("lost", "?"), c.get("reconnects", "?"), requests, errors.replace(" ", "/"),
        "-" if status == "-1" else status, new_set, renewed or "-"))
# Summed over the rounds, case by case.
out += ["", "Summed over the rounds:", "",
        "| case | server | rounds | lost | wrk read errors + timeouts | exit statuses | new worker set |",
        "|---|---|---|---|---|---|---|"]
seen = []
for r in rows:
    if (r[0], r[1]) not in seen:
        seen.append((r[0], r[1]))
for case, server in seen:
    mine = [r for r in rows if (r[0], r[1]) == (case, server)]
    lost = sum(int(dict(zip(r[3].split()[0::2], r[3].split()[1::2])).get("lost", 0)) for r in mine)
    cut = sum(int(r[4].split()[1]) + int(r[4].split()[3]) for r in mine)
    statuses = ",".join(sorted(set("-" if r[6] == "-1" else r[6] for r in mine)))
    new_sets = ",".join(sorted(set(r[7] for r in mine)))
    out.append("| %s | %s | %d | %d | %d | %s | %s |" % (
        case, "sockdispatch-http" if server == "ours" else "nginx", len(mine), lost, cut, statuses, new_sets))
out.append("")
text = open(results).read()
section = "\n".join(out) + "\n"
m = re.search(r"^## Process life under load\n.*?(?=^## |\Z)", text, re.S | re.M)
text = text[:m.start()] + section + text[m.end():] if m else text.rstrip("\n") + "\n\n" + section
open(results, "w").write(text)
PY
echo "done: bench/RESULTS.md (process life under load)"
