#!/usr/bin/env bash
# sockdispatch-http as a service. Reload with --workers: SIGHUP while a
# client loop keeps making requests, keep-alive and on new connections,
# fails none of them, and the worker PIDs change; an upgraded program file
# is what the new workers run; a new generation that
# cannot start (a key that does not match its certificate) leaves the old one
# serving and says why. Socket activation by systemd-socket-activate, in one
# process and with workers, and the notes a service manager reads
# (NOTIFY_SOCKET) received by socat.
source "$(dirname "$0")/lib.sh"
require curl socat timeout systemd-socket-activate

# wait_line NAME TEXT [N]: N lines (default 1) with TEXT in NAME's stderr, within 30 s.
wait_line() {
    local i
    for i in $(seq 600); do
        [ "$(count "$2" "$work/$1.err")" -ge "${3:-1}" ] && return 0
        sleep 0.05
    done
    fail "$1: no [$2] (x${3:-1}) within 30 s"
}
workers_of() { pgrep -P "$1" | sort | tr '\n' ' '; }

# --- reload under load
start_server http "$HTTP_SERVER" --port 0 --workers 3
url="http://127.0.0.1:$http_port/"
before=$(workers_of "$http_pid")
[ "$(echo $before | wc -w)" = 3 ] || fail "expected 3 workers: [$before]"
# Each round a new connection with four requests on it; 2000 rounds or 90 s
# at most, until the stop file appears.
(
    for _ in $(seq 2000); do
        [ -e "$work/stop" ] && break
        timeout 20 curl -sS --max-time 10 -w '%{http_code}\n' \
            -o /dev/null "$url" -o /dev/null "$url" -o /dev/null "$url" -o /dev/null "$url" ||
            echo "curl failed: $?"
    done
) >"$work/codes" 2>"$work/client.err" &
client=$!
track "$client"
for _ in $(seq 600); do [ "$(wc -l <"$work/codes")" -ge 40 ] && break; sleep 0.05; done
for round in 1 2 3; do
    kill -HUP "$http_pid"
    wait_line http 'sockdispatch: reloaded: new workers ' "$round"
    n=$(wc -l <"$work/codes")
    for _ in $(seq 600); do [ "$(wc -l <"$work/codes")" -ge $((n + 40)) ] && break; sleep 0.05; done
done
touch "$work/stop"
for _ in $(seq 600); do running "$client" || break; sleep 0.05; done
wait "$client" || true
after=$(workers_of "$http_pid")
[ "$(echo $after | wc -w)" = 3 ] || fail "expected 3 workers after the reloads: [$after]"
for pid in $before; do
    case " $after " in *" $pid "*) fail "worker $pid of the first generation still serves: [$before] -> [$after]" ;; esac
done
requests=$(grep -c '^200$' "$work/codes" || true)
others=$(grep -vc '^200$' "$work/codes" || true)
echo "reload under load: $requests answers of 200 across 3 reloads, $others others"
[ "$others" = 0 ] || fail "failed requests during the reloads: $(grep -v '^200$' "$work/codes" | sort | uniq -c); $(cat "$work/client.err")"
[ "$requests" -ge 160 ] || fail "only $requests answers"
grep -q 'while draining' "$work/http.err" && fail "an old worker did not end cleanly"
stop_server http

# --- an upgrade: a new file renamed onto the program's path is what the
# new workers run (the old file, still running, shows as deleted)
cp "$HTTP_SERVER" "$work/sockdispatch-http"
start_server upgraded "$work/sockdispatch-http" --port 0 --workers 2
cp "$HTTP_SERVER" "$work/sockdispatch-http.new" && mv "$work/sockdispatch-http.new" "$work/sockdispatch-http"
kill -HUP "$upgraded_pid"
wait_line upgraded 'sockdispatch: reloaded: new workers '
for pid in $(workers_of "$upgraded_pid"); do
    [ "$(readlink "/proc/$pid/exe")" = "$work/sockdispatch-http" ] ||
        fail "worker $pid runs [$(readlink "/proc/$pid/exe")], not the new file"
done
case "$(readlink "/proc/$upgraded_pid/exe")" in *" (deleted)") ;; *) fail "the supervisor's file was not replaced" ;; esac
[ "$(timeout 20 curl -sS --max-time 10 "http://127.0.0.1:$upgraded_port/")" = "Hello, World!" ] || fail "upgraded: not served"
stop_server upgraded

# --- a new generation that cannot read its certificate keeps the old one
if "$HTTP_SERVER" --tls-cert /dev/null --tls-key /dev/null 2>&1 | grep -q 'has no TLS'; then
    echo "built without TLS: the failing generation is not tried"
else
    require openssl
    for name in one two; do
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$name.test" \
            -keyout "$work/$name.key" -out "$work/$name.pem" 2>/dev/null || fail "openssl req failed"
    done
    cp "$work/one.key" "$work/live.key"
    start_server https "$HTTP_SERVER" --port 0 --workers 2 --tls-cert "$work/one.pem" --tls-key "$work/live.key"
    get() { timeout 20 curl -sS -k --max-time 10 "https://127.0.0.1:$https_port/"; }
    [ "$(get)" = "Hello, World!" ] || fail "https with workers not served"
    serving=$(workers_of "$https_pid")
    cp "$work/two.key" "$work/live.key"
    kill -HUP "$https_pid"
    wait_line https 'sockdispatch: reload failed: '
    grep -q 'sockdispatch: reload failed: .*; the old workers keep serving$' "$work/https.err" ||
        fail "no reason: $(cat "$work/https.err")"
    grep -q 'does not match' "$work/https.err" || fail "the new workers did not say why: $(cat "$work/https.err")"
    for _ in $(seq 600); do [ "$(workers_of "$https_pid")" = "$serving" ] && break; sleep 0.05; done
    [ "$(workers_of "$https_pid")" = "$serving" ] || fail "workers [$serving] became [$(workers_of "$https_pid")]"
    [ "$(get)" = "Hello, World!" ] || fail "not served after a failed reload"
    # The key put right: the next reload takes, and reads the files again.
    cp "$work/one.key" "$work/live.key"
    kill -HUP "$https_pid"
    wait_line https 'sockdispatch: reloaded: new workers '
    [ "$(get)" = "Hello, World!" ] || fail "not served after the reload"
    stop_server https
fi

# --- socket activation and the manager's notes
# A port of our own for the activator: the first of a few that binds.
activate() { # activate NAME ARGS...: sets NAME_pid and NAME_port
    local name=$1 port i
    shift
    for i in $(seq 20); do
        port=$((20000 + (RANDOM * 7 + i) % 40000))
        systemd-socket-activate -l "127.0.0.1:$port" -E "NOTIFY_SOCKET=$work/$name.notify" \
            "$HTTP_SERVER" "$@" >"$work/$name.out" 2>"$work/$name.err" &
        local pid=$!
        track "$pid"
        for _ in $(seq 200); do
            grep -q "Listening on 127.0.0.1:$port" "$work/$name.err" && break
            running "$pid" || break
            sleep 0.05
        done
        if grep -q "Listening on 127.0.0.1:$port" "$work/$name.err"; then
            printf -v "${name}_pid" %s "$pid"
            printf -v "${name}_port" %s "$port"
            return 0
        fi
        end "$pid"
    done
    fail "systemd-socket-activate found no free port"
}
notes() { # notes NAME: starts socat receiving NAME's notes, one a line
    socat -u "UNIX-RECV:$work/$1.notify" - >"$work/$1.notes" 2>/dev/null &
    track $!
    for _ in $(seq 200); do [ -S "$work/$1.notify" ] && return 0; sleep 0.05; done
    fail "socat did not bind $work/$1.notify"
}
wait_note() { # wait_note NAME TEXT N
    for _ in $(seq 600); do
        [ "$(count "$2" "$work/$1.notes")" -ge "$3" ] && return 0
        sleep 0.05
    done
    fail "$1: [$2] x$3 not among the notes: $(tr '\n' ' ' <"$work/$1.notes")"
}

notes one
activate one --port 1
# The server starts at the first connection, on the activator's socket (not --port 1).
[ "$(timeout 20 curl -sS --max-time 10 "http://127.0.0.1:$one_port/")" = "Hello, World!" ] || fail "activated: not served"
grep -q "sockdispatch-http: listening on 127.0.0.1:$one_port$" "$work/one.out" || fail "activated: $(cat "$work/one.out")"
wait_note one READY=1 1
stop_server one
wait_note one STOPPING=1 1

notes two
activate two --workers 2
[ "$(timeout 20 curl -sS --max-time 10 "http://127.0.0.1:$two_port/")" = "Hello, World!" ] || fail "activated workers: not served"
grep -q "sockdispatch-http: 2 workers, listening on 127.0.0.1:$two_port$" "$work/two.out" || fail "workers: $(cat "$work/two.out")"
wait_note two READY=1 1
kill -HUP "$two_pid"
wait_line two 'sockdispatch: reloaded: new workers '
wait_note two RELOADING=1 1
wait_note two READY=1 2
for _ in $(seq 20); do
    [ "$(timeout 20 curl -sS --max-time 10 "http://127.0.0.1:$two_port/")" = "Hello, World!" ] || fail "not served after the reload"
done
stop_server two
wait_note two STOPPING=1 1
echo "PASS"
