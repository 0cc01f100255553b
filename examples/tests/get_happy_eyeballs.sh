#!/usr/bin/env bash
# sockdispatch-get against a name whose first address drops SYNs and whose
# second answers: in a network namespace this test makes, with its own hosts
# file (ip netns exec mounts /etc/netns/NAME/hosts over /etc/hosts), the name
# gives ::1 first, where a listener whose accept queue is full drops every
# further SYN, and 127.0.0.1 second, where sockdispatch-http answers. The
# fetch must be answered in well under a second: the second address starts
# after the first's head start, not after a whole connect timeout.
source "$(dirname "$0")/lib.sh"
require ip python3 timeout

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: making a network namespace needs root"
    exit 77
fi
ns=sdget$$
if ! ip netns add "$ns" 2>"$work/netns.err"; then
    echo "SKIP: no network namespace here: $(cat "$work/netns.err")"
    exit 77
fi
end_namespace() {
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
    cleanup
}
trap end_namespace EXIT
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
mkdir -p "/etc/netns/$ns"
printf '::1 both.test\n127.0.0.1 both.test\n' >"/etc/netns/$ns/hosts"

# ip netns exec execs the command, so the PIDs are the servers' own.
start_server http ip netns exec "$ns" "$HTTP_SERVER" --port 0 --bind 127.0.0.1

# The black hole on ::1, the same port: backlog 0 and one connection queued
# that nobody accepts, so the kernel drops the SYNs that come after it.
cat >"$work/hole.py" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
hole = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
hole.bind(("::1", port))
hole.listen(0)
fillers = []
for _ in range(2):
    f = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    f.setblocking(False)
    try:
        f.connect(("::1", port))
    except BlockingIOError:
        pass
    fillers.append(f)
time.sleep(0.3)
print("ready", flush=True)
time.sleep(120)
PY
ip netns exec "$ns" python3 "$work/hole.py" "$http_port" >"$work/hole.out" 2>"$work/hole.err" &
hole_pid=$!
track "$hole_pid"
for _ in $(seq 100); do
    grep -q ready "$work/hole.out" && break
    running "$hole_pid" || fail "the black hole did not start"
    sleep 0.05
done
grep -q ready "$work/hole.out" || fail "the black hole was not ready within 5 s"
# It holds: a plain connect to ::1 now hangs.
status=0
in_ns timeout 1 python3 -c "import socket; socket.create_connection(('::1', $http_port), timeout=0.5)" \
    2>/dev/null || status=$?
[ "$status" != 0 ] || fail "a connect to the black hole completed"

started_ns=$(date +%s%N)
status=0
in_ns timeout 20 "$FETCHER" --timeout 10 "http://both.test:$http_port/" >"$work/get.out" 2>"$work/get.err" ||
    status=$?
elapsed_ms=$((($(date +%s%N) - started_ns) / 1000000))
[ "$status" = 0 ] || fail "exit $status after $elapsed_ms ms: $(cat "$work/get.err")"
[ "$(cat "$work/get.out")" = "Hello, World!" ] || fail "got [$(cat "$work/get.out")]"
echo "answered in $elapsed_ms ms"
# Wall time, but with a second's room over a 250 ms head start; the
# alternative it rules out is the 10 s connect timeout.
[ "$elapsed_ms" -lt 1000 ] || fail "answered in $elapsed_ms ms: the second address waited for the first"
end "$hole_pid"
stop_server http
echo "PASS"
