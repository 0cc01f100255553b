# Sourced by the slow-client tests after lib.sh: an attack by $SLOW_CLIENT
# in the background, the well-behaved probe during it, and the checks on the
# server after (memory, CPU, its own counts). The servers run with short
# timeouts and a cap of 200, so that each attack is small and quick.

# attack NAME MODE ARGS...: starts slow_client MODE in the background, sets
# NAME_pid, and waits (at most 20 s) until every connection has been tried.
attack() {
    local name=$1 pid i
    shift
    "$SLOW_CLIENT" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    track "$pid"
    printf -v "${name}_pid" %s "$pid"
    for i in $(seq 400); do
        grep -q '^ready:' "$work/$name.out" && return 0
        running "$pid" || fail "$name exited before it was ready: $(cat "$work/$name.out" "$work/$name.err")"
        sleep 0.05
    done
    fail "$name was not ready within 20 s"
}

# finish NAME: waits for the attack to end by itself (it is bounded by its
# --duration) and prints its summary.
finish() {
    local pid_var="${1}_pid" status=0
    wait "${!pid_var}" || status=$?
    [ "$status" = 0 ] || fail "$1 exited with status $status: $(cat "$work/$1.err")"
    tail -n 1 "$work/$1.out"
}

# probe NAME PID LIMIT ARGS...: the well-behaved client, a request every
# 50 ms for 6 s, each on a new connection, while an attack runs on the
# server PID: at least 99 % must be answered within 5 s, a generous time on
# a loaded machine. A request whose connection is cut (an eviction can take
# one just opened whose request a loaded client has not sent yet) or
# refused is tried again, at most twice, within the same 5 s. Meanwhile the
# server works, but less than LIMIT % of a core (a loop that spins would take
# all of it; "-" for a flood, whose cost is what the attacker sends).
probe() {
    local name=$1 pid=$2 limit=$3 before after started elapsed_ms
    shift 3
    before=$(cpu_ns "$pid")
    started=$(date +%s%N)
    timeout 60 "$SLOW_CLIENT" probe --every 50 --duration 6 --deadline 5 --retries 2 "$@" \
        >"$work/probe.out" 2>&1 || fail "$name: the probe exited with status $?: $(cat "$work/probe.out")"
    after=$(cpu_ns "$pid")
    elapsed_ms=$((($(date +%s%N) - started) / 1000000))
    cat "$work/probe.out"
    local served total share
    served=$(sed -n 's/^probe: served \([0-9]*\)\/.*/\1/p' "$work/probe.out")
    total=$(sed -n 's/^probe: served [0-9]*\/\([0-9]*\) .*/\1/p' "$work/probe.out")
    [ -n "$total" ] && [ "$total" -gt 0 ] || fail "$name: the probe made no request"
    [ $((served * 100)) -ge $((total * 99)) ] || fail "$name: only $served of $total probes served within 5 s"
    share=$(((after - before) / 10000 / elapsed_ms))
    echo "$name: the server used $share % of a core under the attack"
    [ "$limit" = - ] || [ "$share" -lt "$limit" ] || fail "$name: $share % of a core under the attack"
}

# idle_cpu NAME PID: a server holding only idle attackers must not spin:
# under 50 ms of CPU in a second, once it has settled.
idle_cpu() { quiet_cpu "$1 (holding idle attackers)" "$2" 50; }

# small_rss NAME PID: the server's peak resident size stays under 64 MB.
# Under AddressSanitizer most of it is the sanitizer's own (shadow memory,
# the quarantine of freed blocks), so there it is only shown.
small_rss() {
    local kb
    kb=$(peak_rss_kb "$2")
    if [[ $(ldd "/proc/$2/exe" 2>/dev/null || true) == *libasan* ]]; then
        echo "$1: peak resident size $((kb / 1024)) MB, most of it AddressSanitizer's: not checked"
        return 0
    fi
    echo "$1: peak resident size $((kb / 1024)) MB"
    [ "$kb" -lt $((64 * 1024)) ] || fail "$1: peak resident size $kb kB"
}

# server_count NAME FIELD: a count from the server's stats line at exit
# (evicted, refused, timed out).
server_count() {
    sed -n "s/.* \([0-9][0-9]*\) $2.*/\1/p" "$work/$1.err" | tail -n 1
}

# attack_count NAME PATTERN: a count from the attack's summary, the number
# before PATTERN ("closed by the server", "after a 408", "open at the end").
attack_count() {
    sed -n "s/.*[ (]\([0-9][0-9]*\) $2.*/\1/p" "$work/$1.out" | tail -n 1
}
