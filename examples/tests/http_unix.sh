#!/usr/bin/env bash
# sockdispatch-http --unix against curl --unix-socket: answers on a path and
# on an abstract name, removes its socket file when it stops, replaces the
# file a killed server left, and never takes over a live server's socket or
# a file that is not a socket.
source "$(dirname "$0")/lib.sh"
require curl timeout

sock="$work/http.sock"
fmt='|%{http_code}|%{num_connects}\n'

# start_unix NAME WHERE [ARGS...]: starts the server on WHERE and waits for
# its "listening on" line; sets NAME_pid.
start_unix() {
    local name=$1 where=$2 shown pid i
    shift 2
    case $where in
        @*) shown=$where ;;
        *) shown="unix:$where" ;;
    esac
    "$HTTP_SERVER" --unix "$where" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    track "$pid"
    for i in $(seq 200); do
        grep -qxF "sockdispatch-http: listening on $shown" "$work/$name.out" && break
        running "$pid" || fail "$name exited before it listened"
        sleep 0.05
    done
    grep -qxF "sockdispatch-http: listening on $shown" "$work/$name.out" ||
        fail "$name did not say it listens on $shown within 10 s"
    printf -v "${name}_pid" %s "$pid"
}

# expect NAME EXPECTED CURL-ARGS...: curl's output must be exactly EXPECTED.
expect() {
    local name=$1 want=$2 got
    shift 2
    got=$(timeout 20 curl -sS --max-time 10 "$@") || fail "$name: curl exited with status $?"
    [ "$got" = "$want" ] || fail "$name: expected [$want], got [$got]"
}

# refused NAME WHERE MESSAGE [ARGS...]: the server exits non-zero at once,
# saying MESSAGE on stderr.
refused() {
    local name=$1 where=$2 message=$3 status=0
    shift 3
    timeout 10 "$HTTP_SERVER" --unix "$where" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    [ "$status" != 0 ] && [ "$status" != 124 ] || fail "$name: exited with status $status"
    grep -qF -- "$message" "$work/$name.err" || fail "$name: no [$message] on stderr"
}

# Keep-alive over the path: one connection for two URLs.
start_unix http "$sock"
[ -S "$sock" ] || fail "no socket at $sock"
expect path "$(printf 'Hello, World!|200|1\nHello, World!|200|0')" \
    --unix-socket "$sock" -w "$fmt" http://localhost/ http://localhost/a

# A second server does not take over the live one's socket.
refused second "$sock" "$sock: a server is listening there"
expect still-live "Hello, World!" --unix-socket "$sock" http://localhost/

# Stopped, the server removes its socket file.
stop_server http
[ ! -e "$sock" ] || fail "the socket file outlived the server"

# Killed, it leaves the file behind; the next server replaces it.
start_unix killed "$sock"
kill -KILL "$killed_pid"
wait "$killed_pid" 2>/dev/null || true
[ -S "$sock" ] || fail "no stale socket left by the killed server"
start_unix http "$sock"
expect stale-replaced "Hello, World!" --unix-socket "$sock" http://localhost/
stop_server http

# What is not a socket stays as it is.
echo precious >"$work/file"
refused regular-file "$work/file" "exists and is a regular file, not a socket: left as it is"
[ "$(cat "$work/file")" = precious ] || fail "the regular file was changed"
ln -s "$work/file" "$work/link"
refused symlink "$work/link" "exists and is a symbolic link, not a socket: left as it is"
[ -L "$work/link" ] || fail "the symbolic link was removed"

refused workers "$sock" "--unix runs one process: it cannot be used with --workers" --workers 2
refused too-long "$work/$(printf '%0200d' 0)" "socket path too long"

# The abstract namespace: no file at all.
name="sockdispatch-http-test-$$"
start_unix http "@$name"
expect abstract "Hello, World!" --abstract-unix-socket "$name" http://localhost/
stop_server http

echo "PASS"
