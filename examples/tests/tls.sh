#!/usr/bin/env bash
# The servers over TLS with a certificate made here by openssl req: curl with
# --cacert (keep-alive), pipelined requests through openssl s_client, ALPN
# http/1.1, TLS 1.1 refused, plain HTTP bytes on the TLS port closed without
# harm; the echo server through socat; the demo's --tls crowd.
source "$(dirname "$0")/lib.sh"
require openssl curl socat timeout
if "$HTTP_SERVER" --tls-cert /dev/null --tls-key /dev/null 2>&1 | grep -q 'has no TLS'; then
    echo "SKIP: built without TLS"
    exit 77
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null ||
    fail "openssl req failed"

start_server https "$HTTP_SERVER" --port 0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
url="https://localhost:$https_port/"
out=$(timeout 20 curl -sS --cacert "$work/cert.pem" --resolve "localhost:$https_port:127.0.0.1" \
    "$url" "$url" -w ' %{num_connects}\n') || fail "curl over TLS failed"
[ "$out" = $'Hello, World! 1\nHello, World! 0' ] || fail "curl got [$out]"
# HTTPS answers ask the client to keep to HTTPS.
timeout 20 curl -sS -i --cacert "$work/cert.pem" --resolve "localhost:$https_port:127.0.0.1" "$url" |
    grep -q $'^Strict-Transport-Security: max-age=31536000\r$' || fail "no Strict-Transport-Security over HTTPS"
# The certificate is checked: without the CA, curl refuses.
! timeout 20 curl -sS --resolve "localhost:$https_port:127.0.0.1" "$url" >/dev/null 2>&1 || fail "an unknown CA was accepted"

requests=$'GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n'
printf '%s' "$requests" | timeout 20 openssl s_client -quiet -connect "127.0.0.1:$https_port" -alpn http/1.1 \
    >"$work/pipelined.out" 2>"$work/s_client.err" || true
[ "$(count 'Hello, World!' "$work/pipelined.out")" = 3 ] || fail "pipelined over TLS: $(cat "$work/pipelined.out")"
echo | timeout 20 openssl s_client -connect "127.0.0.1:$https_port" -alpn http/1.1 >"$work/alpn.out" 2>&1 || true
grep -q 'ALPN protocol: http/1.1' "$work/alpn.out" || fail "no ALPN http/1.1: $(cat "$work/alpn.out")"
grep -Eq 'TLSv1\.[23]' "$work/alpn.out" || fail "no TLS 1.2 or 1.3 seen"
! echo | timeout 20 openssl s_client -connect "127.0.0.1:$https_port" -tls1_1 2>/dev/null | grep -q 'Cipher is [A-Z]' ||
    fail "TLS 1.1 was accepted"
# Plain HTTP on the TLS port: refused by the handshake, the server lives on.
timeout 20 curl -sS --max-time 5 "http://127.0.0.1:$https_port/" >/dev/null 2>&1 || true
out=$(timeout 20 curl -sS --cacert "$work/cert.pem" --resolve "localhost:$https_port:127.0.0.1" "$url") ||
    fail "not served after plain bytes"
stop_server https
grep -q ' 7 requests$' "$work/https.err" || fail "expected 7 requests: $(grep requests "$work/https.err")"

start_server tls_echo "$ECHO_SERVER" --port 0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
reply=$(printf 'over tls\n' | timeout 20 socat -t 2 - "OPENSSL:localhost:$tls_echo_port,cafile=$work/cert.pem") ||
    fail "echo over TLS failed"
[ "$reply" = "over tls" ] || fail "echo over TLS got [$reply]"
stop_server tls_echo

timeout 60 "$DEMO" --tls --clients 20 --messages 10 >"$work/demo.out" 2>"$work/demo.err" ||
    fail "the demo over TLS failed: $(cat "$work/demo.err")"
grep -q '^sockdispatch-demo: 20 connections, 200 messages' "$work/demo.out" || fail "$(cat "$work/demo.out")"
[ ! -s "$work/demo.err" ] || fail "the demo over TLS wrote to stderr: $(cat "$work/demo.err")"
echo "PASS"
