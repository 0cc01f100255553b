#!/usr/bin/env bash
# `openssl s_client` against the library's TLS server, with a certificate
# that `openssl req` makes in a fresh directory (the server loads files):
# TLS 1.3 with ALPN http/1.1 and a verified chain, TLS 1.2 with a
# forward-secret suite and resumption, and what must be refused: TLS 1.0
# and 1.1, a client offering only h2, a suite without forward secrecy or
# AEAD. The server's own account of each refusal shows that the hello
# reached it. Loopback only; every wait is bounded.
#
#   s_client.sh TLS_ECHO_SERVER
set -euo pipefail
server_bin=$1
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "---- server" >&2
    cat "$work/server.log" "$work/server.err" >&2 || true
    exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/key.pem" -out "$work/chain.pem" 2>"$work/req.err" || { cat "$work/req.err"; exit 1; }

# The system's OpenSSL configuration must not decide what either side
# accepts or offers: only the library's settings and the options below.
export OPENSSL_CONF=/dev/null
"$server_bin" "$work/chain.pem" "$work/key.pem" >"$work/server.log" 2>"$work/server.err" &
pid=$!
port=
for _ in $(seq 100); do
    port=$(awk '/^port /{print $2}' "$work/server.log")
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the server did not start"
    sleep 0.1
done
[ -n "$port" ] || fail "the server did not say its port"

client() {
    timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername localhost \
        -CAfile "$work/chain.pem" -verify_return_error "$@" </dev/null 2>&1 || true
}
closed_lines() { grep -c "^closed " "$work/server.log" || true; }
# Waits until the server has reported $1 closed connections.
await_closed() {
    for _ in $(seq 100); do
        [ "$(closed_lines)" -ge "$1" ] && return 0
        sleep 0.05
    done
    fail "the server reported $(closed_lines) closed connections, expected $1"
}
expect() {  # what output text
    grep -qE "$3" <<<"$2" || { echo "$2" >&2; fail "$1: no '$3'"; }
}

out=$(client -alpn http/1.1)
expect "TLS 1.3" "$out" "^New, TLSv1\.3, Cipher is TLS_"
expect "ALPN" "$out" "^ALPN protocol: http/1\.1"
expect "verification" "$out" "Verify return code: 0 \(ok\)"
await_closed 1

out=$(client -tls1_2 -reconnect)
expect "TLS 1.2" "$out" "^New, TLSv1\.2, Cipher is (ECDHE|DHE)-"
expect "TLS 1.2 resumption" "$out" "^Reused, TLSv1\.2"
seen=$(closed_lines)

n=$seen
for version in -tls1 -tls1_1; do
    # Security level 0, or the client would not even offer these.
    out=$(client "$version" -cipher 'DEFAULT@SECLEVEL=0')
    grep -qE "^(New|Reused), TLSv1(\.1)?," <<<"$out" && fail "$version was accepted"
    n=$((n + 1))
    await_closed "$n"
    tail -n 1 "$work/server.log" | grep -q "^closed tls failed: .*unsupported protocol" ||
        fail "$version: the server did not refuse the protocol"
done

out=$(client -alpn h2)
expect "only h2 offered" "$out" "no application protocol"
n=$((n + 1))
await_closed "$n"

out=$(client -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA)
grep -qE "^New, TLSv1\.2" <<<"$out" && fail "a CBC suite was accepted"
n=$((n + 1))
await_closed "$n"
tail -n 1 "$work/server.log" | grep -q "^closed tls failed: .*no shared cipher" || fail "CBC: not refused for want of a suite"

kill "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "the server ended with $status on SIGTERM"
echo "s_client: TLS 1.3 + ALPN, TLS 1.2 + resumption, refusals of 1.0, 1.1, h2 only and CBC"
