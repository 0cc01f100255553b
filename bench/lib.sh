# Helpers of bench/run, bench/https.sh, bench/slow_clients.sh and the other
# scripts, sourced by them: builds, servers and their ports, CPU ticks, wrk's
# figures, a stream's ends, nginx.
# Sets bench and root (the repository) and tck (clock ticks a second).

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench")
tck=$(getconf CLK_TCK)

say() { printf '\n== %s\n' "$*"; }

# release_build DIR [CMAKE-OPTION...] [-- TARGET...]: a release build of the
# repository in DIR; tests, examples and benchmarks off unless an option
# turns them on (a later -D wins).
release_build() { release_build_from "$root" "$@"; }

# release_build_from SOURCE DIR [CMAKE-OPTION...] [-- TARGET...]: the same of
# another tree (a checkout of an older revision).
release_build_from() {
  local source=$1 dir=$2 options=()
  shift 2
  while (($#)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
  (($#)) && shift
  cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOCKDISPATCH_BUILD_TESTS=OFF \
    -DSOCKDISPATCH_BUILD_EXAMPLES=OFF -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF "${options[@]}" >/dev/null
  # The machine is shared: at most eight compilers at once (BENCH_JOBS: fewer).
  cmake --build "$dir" -j "${BENCH_JOBS:-8}" ${1:+--target "$@"}
}

# ---- processes ----
# What the script started, by PID, is stopped however the script ends.
started=()
scratch=""  # a temporary directory, removed at the end too
bench_exit() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  if [[ -n $scratch ]]; then rm -rf "$scratch"; fi
}
trap bench_exit EXIT
trap 'exit 130' INT TERM

track() { started+=("$1"); }

# stop PID: SIGTERM and its end waited for; stop_status is its exit status.
stop() {
  local pid kept=()
  kill -TERM "$1" 2>/dev/null || true
  stop_status=0
  wait "$1" 2>/dev/null || stop_status=$?
  for pid in "${started[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  started=("${kept[@]}")
}

# with_fd_limit N COMMAND...: COMMAND with at most N descriptors; run it
# with &, so that the limit and the exec stay in the background's subshell
# and $! is the command's PID.
with_fd_limit() {
  ulimit -n "$1"
  shift
  exec "$@"
}

children() { ps --ppid "$1" -o pid= 2>/dev/null || true; }

# utime+stime in ticks, read after the command's name, which may hold spaces.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# The same summed over PID and its children (a master and its workers).
tree_ticks() {
  local pid total=0 t
  for pid in "$1" $(children "$1"); do
    t=$(cpu_ticks "$pid" 2>/dev/null) || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# ---- ports ----
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {  # one the kernel picks
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {  # port: up to 5 s for a server to accept on it
  for _ in $(seq 100); do
    port_free "$1" || return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

listening_port() {  # file: the port of the "listening on ADDR:PORT" line a server prints there
  local port
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on .*:\([0-9][0-9]*\)$/\1/p' "$1")
    if [[ -n $port ]]; then
      echo "$port"
      return 0
    fi
    sleep 0.05
  done
  echo "the server printed no port" >&2
  return 1
}

# ---- figures ----
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
wrk_requests() { awk '/requests in/ {print $1}' <<<"$1"; }

per() {  # a b [scale]: a * scale / b, 0 for no b
  awk -v a="$1" -v b="$2" -v s="${3:-1}" 'BEGIN {print (b > 0 ? a * s / b : 0)}'
}

# ---- streams ----
# One stream's ends (bench/relay.sh, bench/engines.sh): a source that sends
# N bytes of zeros, a sink that counts what comes until the end of stream
# (both far faster than a relay).
source_py='
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
left, chunk = int(sys.argv[2]), memoryview(bytes(1 << 20))
while left > 0:
    n = s.send(chunk[: min(left, len(chunk))])
    left -= n
s.shutdown(socket.SHUT_WR)
s.recv(1)
'
sink_py='
import socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", int(sys.argv[1])))
l.listen(1)
c, _ = l.accept()
buf, total = bytearray(1 << 20), 0
while True:
    n = c.recv_into(buf)
    if n == 0:
        break
    total += n
print(total)
'

# ---- nginx ----
# nginx at its plainest, everything it writes in DIR: no log per request,
# "Hello, World!" at /.
#   nginx_conf DIR MASTER(on|off) WORKERS WORKER-CONNECTIONS ERROR-LEVEL LISTEN [SERVER-DIRECTIVE...]
nginx_conf() {
  local dir=$1 user=""
  # As root the workers would switch to nobody, who cannot enter DIR.
  if [[ $2 == on && $(id -u) == 0 ]]; then user="user root;"; fi
  cat <<EOF
daemon off;
master_process $2;
worker_processes $3;
$user
pid $dir/nginx.pid;
error_log $dir/error.log $5;
events { worker_connections $4; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen $6;
$(printf '    %s\n' "${@:7}")
    location / { return 200 "Hello, World!"; }
  }
}
EOF
}

# nginx_setup DIR MASTER ...: nginx_conf's configuration (the same arguments)
# written to DIR/nginx.conf; nginx_cmd is then the command that runs nginx on
# it with DIR as its prefix, for the caller to start as it needs (pinned,
# under a limit, in the background, with more options).
nginx_setup() {
  nginx_conf "$@" >"$1/nginx.conf"
  nginx_cmd=(nginx -p "$1" -c "$1/nginx.conf")
}

nginx_has_ssl() { nginx -V 2>&1 | grep -q -- --with-http_ssl_module; }
