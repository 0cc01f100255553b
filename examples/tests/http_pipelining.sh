#!/usr/bin/env bash
# sockdispatch-http with pipelined requests sent by socat: many requests in
# one write, each answered once and in order; the connection closes after
# "Connection: close", after the client's end of stream, or after a request
# it cannot take.
source "$(dirname "$0")/lib.sh"
require socat timeout

start_server http "$HTTP_SERVER" --port 0
target="TCP:127.0.0.1:$http_port"
request=$'GET / HTTP/1.1\r\nHost: test\r\n\r\n'
ok=$'HTTP/1.1 200 OK\r\n'

# exchange NAME: sends $work/NAME.req in as few writes as socat makes and
# waits (at most 20 s) for the server to close.
exchange() {
    timeout 20 socat -t 15 -b 262144 - "$target" <"$work/$1.req" >"$work/$1.resp" ||
        fail "$1: socat exited with status $?"
}

# Ten requests and a last one that asks to close, in one write: the server
# closes after the eleventh answer, so socat ends without its own end of
# stream mattering.
{
    for i in $(seq 10); do printf '%s' "$request"; done
    printf 'GET /last HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n'
} >"$work/eleven.req"
exchange eleven
[ "$(count "$ok" "$work/eleven.resp")" = 11 ] || fail "eleven: $(count "$ok" "$work/eleven.resp") answers"
[ "$(count 'Hello, World!' "$work/eleven.resp")" = 11 ] || fail "eleven: wrong number of bodies"
[ "$(count $'Connection: close\r\n' "$work/eleven.resp")" = 1 ] || fail "eleven: Connection: close not answered once"
tail -c 13 "$work/eleven.resp" | grep -q '^Hello, World!$' || fail "eleven: the close was not the last answer"

# Two thousand requests: more answers than the server's queue holds, so it
# stops parsing until the queue drains. The client then ends its side and
# every answer must still arrive.
for i in $(seq 2000); do printf '%s' "$request"; done >"$work/many.req"
exchange many
[ "$(count "$ok" "$work/many.resp")" = 2000 ] || fail "many: $(count "$ok" "$work/many.resp") answers of 2000"

# Requests with bodies between plain ones: the bodies are skipped.
{
    printf '%s' "$request"
    printf 'POST /form HTTP/1.1\r\nHost: test\r\nContent-Length: 19\r\n\r\nGET / HTTP/1.1\r\n\r\n'
    printf '\r\n'
    printf '%s' "$request"
} >"$work/bodies.req"
exchange bodies
[ "$(count "$ok" "$work/bodies.resp")" = 3 ] || fail "bodies: $(count "$ok" "$work/bodies.resp") answers of 3"

# What it cannot take: answered once with an error, then closed.
printf 'NONSENSE\r\n\r\n%s' "$request" >"$work/bad.req"
exchange bad
grep -aq $'^HTTP/1.1 400 Bad Request\r$' "$work/bad.resp" || fail "bad: no 400"
[ "$(count "$ok" "$work/bad.resp")" = 0 ] || fail "bad: answered after the error"

{ printf 'GET / HTTP/1.1\r\nX-Long: '; head -c 9000 /dev/zero | tr '\0' a; printf '\r\n\r\n'; } >"$work/long.req"
exchange long
grep -aq $'^HTTP/1.1 431 Request Header Fields Too Large\r$' "$work/long.resp" || fail "long: no 431"

printf 'POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n' >"$work/chunked.req"
exchange chunked
grep -aq $'^HTTP/1.1 501 Not Implemented\r$' "$work/chunked.resp" || fail "chunked: no 501"

stop_server http
grep -q " 2014 requests" "$work/http.err" || fail "expected 2014 answered requests: $(tail -n 1 "$work/http.err")"
echo "PASS"
