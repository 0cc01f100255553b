#!/usr/bin/env bash
# sockdispatch-http against curl: keep-alive reuses one connection for
# several URLs; "Connection: close" and HTTP/1.0 end it after each answer.
source "$(dirname "$0")/lib.sh"
require curl timeout

start_server http "$HTTP_SERVER" --port 0
url="http://127.0.0.1:$http_port/"
fmt='|%{http_code}|%{num_connects}\n'

# expect NAME EXPECTED CURL-ARGS...: curl's output must be exactly EXPECTED.
expect() {
    local name=$1 want=$2 got
    shift 2
    got=$(timeout 20 curl -sS --max-time 10 "$@") || fail "$name: curl exited with status $?"
    [ "$got" = "$want" ] || fail "$name: expected [$want], got [$got]"
}

# Four URLs in one invocation: one connection made, then reused.
expect keep-alive "$(printf 'Hello, World!|200|1\nHello, World!|200|0\nHello, World!|200|0\nHello, World!|200|0')" \
    -w "$fmt" "$url" "${url}a" "${url}b?c=d" "$url"

# The server closes after each answer, so curl connects for every URL.
expect connection-close "$(printf 'Hello, World!|200|1\nHello, World!|200|1\nHello, World!|200|1')" \
    -H 'Connection: close' -w "$fmt" "$url" "$url" "$url"

# HTTP/1.0 closes unless the client asks to keep the connection alive.
expect http1.0 "$(printf 'Hello, World!|200|1\nHello, World!|200|1')" --http1.0 -w "$fmt" "$url" "$url"
expect http1.0-keep-alive "$(printf 'Hello, World!|200|1\nHello, World!|200|0')" \
    --http1.0 -H 'Connection: keep-alive' -w "$fmt" "$url" "$url"

# HEAD: the headers of the answer and no body, on a connection still reusable.
expect head "$(printf '|200|1\n|200|0')" --head -w "$fmt" -o /dev/null "$url" -o /dev/null "$url"
headers=$(timeout 20 curl -sS --max-time 10 -D - -o /dev/null "$url") || fail "headers: curl failed"
grep -q $'^Content-Length: 13\r$' <<<"$headers" || fail "no Content-Length: 13 in [$headers]"
grep -q $'^Content-Type: text/plain\r$' <<<"$headers" || fail "no Content-Type in [$headers]"

# A request with a body: the body is skipped and the next request answered.
expect post "$(printf 'Hello, World!|200|1\nHello, World!|200|0')" \
    --data-binary 'field=value&other=1' -w "$fmt" "$url" --next -w "$fmt" "$url"

stop_server http
echo "PASS"
