# Sourced by the example tests. The binaries come in the environment:
# ECHO_SERVER, HTTP_SERVER, DEMO and FETCHER. Every process a test starts is recorded
# and, if still running at exit, ended by its PID; a PID is signalled only
# while it is still a running child of this shell, never once it may have
# been reused.
set -euo pipefail

work=$(mktemp -d)
started=()

cleanup() {
    local pid
    for pid in "${started[@]}"; do
        ours "$pid" && kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    local f
    for f in "$work"/*.err; do
        [ -s "$f" ] || continue
        echo "---- last lines of $(basename "$f")" >&2
        tail -n 20 "$f" >&2
    done
    exit 1
}

# A missing tool skips the test on a developer's machine; CI installs them
# all, so there it is a failure.
require() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 && continue
        [ -z "${CI:-}" ] || fail "$tool is not installed"
        echo "SKIP: $tool is not installed"
        exit 77
    done
}

# Remembers a PID started with & so that cleanup can end it.
track() { started+=("$1"); }

# The state and parent fields of /proc/PID/stat.
proc_field() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2"; }

running() {
    local state
    state=$(proc_field "$1" 1)
    [ -n "$state" ] && [ "$state" != Z ]
}

ours() { running "$1" && [ "$(proc_field "$1" 2)" = "$$" ]; }

# end PID...: SIGTERM to those of them still running here.
end() {
    local pid
    for pid in "$@"; do
        # One may end and be reaped between the look and the kill (yes dies
        # of SIGPIPE once its reader is gone): a failed kill is no failure.
        ours "$pid" && { kill -TERM "$pid" 2>/dev/null || true; }
    done
    return 0
}

# start_server NAME COMMAND...: starts a server that prints
# "listening on ADDR:PORT" and sets NAME_pid and NAME_port. A loaded machine
# may take a while to start it: up to 30 s.
start_server() {
    local name=$1
    shift
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    local pid=$! port="" i
    track "$pid"
    for i in $(seq 600); do
        port=$(sed -n 's/.*listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/$name.out")
        [ -n "$port" ] && break
        running "$pid" || fail "$name exited before it listened"
        sleep 0.05
    done
    [ -n "$port" ] || fail "$name did not print its port within 30 s"
    printf -v "${name}_pid" %s "$pid"
    printf -v "${name}_port" %s "$port"
}

# wait_exit NAME SECONDS: NAME_pid, asked to end, has exited within that time
# (a loaded machine, a sanitizer's leak check may take a while); sets
# NAME_status to its exit status.
wait_exit() {
    local name=$1 pid_var="${1}_pid" status=0 _
    local pid=${!pid_var}
    for _ in $(seq $(($2 * 20))); do
        running "$pid" || break
        sleep 0.05
    done
    running "$pid" && fail "$name did not exit within $2 s"
    wait "$pid" || status=$?
    printf -v "${name}_status" %s "$status"
}

# wait_clean_exit NAME SECONDS: the same, and the status is 0 (which under the
# sanitizers also means no error and no leak).
wait_clean_exit() {
    local status_var="${1}_status"
    wait_exit "$1" "$2"
    [ "${!status_var}" = 0 ] || fail "$1 exited with status ${!status_var}"
}

# stop_server NAME: SIGTERM, at most 30 s to go, and exit status 0.
stop_server() {
    local pid_var="${1}_pid"
    ours "${!pid_var}" || fail "$1 is gone before it was asked to stop"
    kill -TERM "${!pid_var}"
    wait_clean_exit "$1" 30
}

# start_clients NAME READY COMMAND...: starts a client program that creates
# the file READY once it is under way, and waits up to 30 s for that; its
# output goes to NAME.out and NAME.err in $work. Sets NAME_pid.
start_clients() {
    local name=$1 ready=$2 pid _
    shift 2
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    track "$pid"
    for _ in $(seq 600); do
        [ -e "$ready" ] && break
        running "$pid" || fail "the $name ended before they were ready: $(cat "$work/$name.err")"
        sleep 0.05
    done
    [ -e "$ready" ] || fail "the $name were not ready within 30 s"
    printf -v "${name}_pid" %s "$pid"
}

# finish_clients NAME: the clients have ended with status 0; prints their output.
finish_clients() {
    local pid_var="${1}_pid"
    wait "${!pid_var}" || fail "the $1 failed: $(cat "$work/$1.err")"
    cat "$work/$1.out"
}

# run_wrk NAME SECONDS ARGS...: wrk ARGS with a 5 s timeout a request, given
# SECONDS in all; no socket error, no status but 2xx, and some requests made,
# their number in NAME_requests. Its output goes to $work/NAME.out.
run_wrk() {
    local name=$1 limit=$2 requests
    shift 2
    timeout "$limit" wrk --timeout 5s "$@" >"$work/$name.out" 2>&1 ||
        fail "$name: wrk exited with status $?: $(cat "$work/$name.out")"
    cat "$work/$name.out"
    ! grep -q 'Socket errors' "$work/$name.out" || fail "$name: wrk saw socket errors"
    ! grep -q 'Non-2xx' "$work/$name.out" || fail "$name: wrk saw answers other than 2xx"
    requests=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' "$work/$name.out")
    [ -n "$requests" ] && [ "$requests" -gt 0 ] || fail "$name: wrk made no request"
    printf -v "${name}_requests" %s "$requests"
}

# Resident memory of a process in kB, and its peak.
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
peak_rss_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

# CPU time of a process so far, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# CPU time of a single-threaded process so far, in nanoseconds: its
# scheduler's account where the kernel keeps one, else utime + stime.
cpu_ns() {
    local ns
    if read -r ns _ <"/proc/$1/schedstat" 2>/dev/null && [ -n "$ns" ]; then
        echo "$ns"
    else
        echo $(($(cpu_ticks "$1") * 1000000000 / $(getconf CLK_TCK)))
    fi
}

# quiet_cpu NAME PID LIMIT: PID, with nothing left to do, must not spin: in
# one of up to 20 windows of a second it uses less than LIMIT milliseconds
# of CPU. On a loaded machine what it still had to do (the connections just
# opened, the queues filling) may spill into the first windows; a server that
# spins has no quiet window at all, since it takes every moment it is given,
# on two cores shared with a dozen busy processes still over 100 ms a second.
quiet_cpu() {
    local name=$1 pid=$2 limit_ms=$3 window before after used_ms least=
    for window in $(seq 20); do
        before=$(cpu_ns "$pid")
        sleep 1
        after=$(cpu_ns "$pid")
        used_ms=$(((after - before) / 1000000))
        [ -z "$least" ] || [ "$used_ms" -lt "$least" ] && least=$used_ms
        if [ "$used_ms" -lt "$limit_ms" ]; then
            echo "$name: $used_ms ms of CPU in a second (window $window)"
            return 0
        fi
    done
    fail "$name: at least $least ms of CPU in each of 20 seconds"
}

# count PATTERN FILE: occurrences of a fixed string in a file.
count() { grep -aoF -- "$1" "$2" | wc -l; }
