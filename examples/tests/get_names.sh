#!/usr/bin/env bash
# sockdispatch-get with a name in the URL ("localhost"), plain and over TLS,
# where the certificate must carry the name. connect_to takes names only
# once it resolves them: until then a name is refused with EINVAL, and this
# test skips.
source "$(dirname "$0")/lib.sh"
require openssl timeout

start_server http "$HTTP_SERVER" --port 0
status=0
timeout 30 "$FETCHER" "http://localhost:$http_port/" >"$work/plain.out" 2>"$work/plain.err" || status=$?
if [ "$status" = 3 ] && grep -q 'not an address this build can connect to' "$work/plain.err"; then
    echo "SKIP: connect_to does not resolve names in this build"
    exit 77
fi
[ "$status" = 0 ] || fail "localhost: exit $status: $(cat "$work/plain.err")"
[ "$(cat "$work/plain.out")" = "Hello, World!" ] || fail "localhost: [$(cat "$work/plain.out")]"
stop_server http

if "$HTTP_SERVER" --tls-cert /dev/null --tls-key /dev/null 2>&1 | grep -q 'has no TLS'; then
    echo "PASS (built without TLS: the TLS cases left out)"
    exit 0
fi
# Self-signed, so that the certificate is its own CA: one for the name, one
# for another name.
for name in localhost other.example; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$name" \
        -addext "subjectAltName=DNS:$name" -keyout "$work/$name.key" -out "$work/$name.pem" 2>/dev/null ||
        fail "openssl req failed"
done
start_server https "$HTTP_SERVER" --port 0 --tls-cert "$work/localhost.pem" --tls-key "$work/localhost.key"
status=0
timeout 30 "$FETCHER" --cacert "$work/localhost.pem" "https://localhost:$https_port/" >"$work/tls.out" \
    2>"$work/tls.err" || status=$?
[ "$status" = 0 ] || fail "https://localhost: exit $status: $(cat "$work/tls.err")"
[ "$(cat "$work/tls.out")" = "Hello, World!" ] || fail "https://localhost: [$(cat "$work/tls.out")]"
# By address, the name-only certificate does not match.
status=0
timeout 30 "$FETCHER" --cacert "$work/localhost.pem" "https://127.0.0.1:$https_port/" >/dev/null \
    2>"$work/address.err" || status=$?
[ "$status" = 4 ] || fail "a name's certificate for an address: exit $status"
stop_server https

start_server other "$HTTP_SERVER" --port 0 --tls-cert "$work/other.example.pem" --tls-key "$work/other.example.key"
status=0
timeout 30 "$FETCHER" --cacert "$work/other.example.pem" "https://localhost:$other_port/" >/dev/null \
    2>"$work/wrong.err" || status=$?
[ "$status" = 4 ] || fail "another name's certificate: exit $status"
stop_server other
echo "PASS"
