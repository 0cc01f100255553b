#!/usr/bin/env bash
# The servers' certificates, made here by openssl: two names on one port
# (curl --resolve for each, and a client with no SNI getting the first),
# files replaced and SIGHUP under an open keep-alive connection, a failed
# reload that keeps the old chain, SIGHUP with --workers (new workers that
# read the files), client certificates with --tls-client-ca, and an OCSP
# response made by openssl ocsp stapled with --tls-ocsp.
source "$(dirname "$0")/lib.sh"
require openssl curl timeout mkfifo
if "$HTTP_SERVER" --tls-cert /dev/null --tls-key /dev/null 2>&1 | grep -q 'has no TLS'; then
    echo "SKIP: built without TLS"
    exit 77
fi

d=$work
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null || fail "openssl req (CA) failed"
# leaf NAME SUBJECT ALT: a certificate the test CA signs.
leaf() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "$2" \
        -addext basicConstraints=critical,CA:FALSE -addext "subjectAltName=$3" \
        -CA "$d/ca.pem" -CAkey "$d/ca.key" -keyout "$d/$1.key" -out "$d/$1.pem" 2>/dev/null ||
        fail "openssl req ($1) failed"
}
leaf one "/CN=one.test" "DNS:one.test"
leaf two "/CN=two.test" "DNS:two.test,DNS:*.two.test"
leaf one_renewed "/CN=one.test/O=renewed" "DNS:one.test"
leaf client "/CN=alice" "DNS:alice.test"
cp "$d/one.pem" "$d/live.pem" && cp "$d/one.key" "$d/live.key"

# subject NAME PORT: the subject of the certificate served for that SNI (none: no SNI).
subject() {
    local sni=()
    [ -n "$1" ] && sni=(-servername "$1")
    echo | timeout 20 openssl s_client -connect "127.0.0.1:$2" "${sni[@]}" 2>/dev/null |
        sed -n 's/^subject=//p'
}
get() { # get NAME PORT [curl options]: the page for https://NAME:PORT/
    local name=$1 port=$2
    shift 2
    timeout 20 curl -sS --cacert "$d/ca.pem" --resolve "$name:$port:127.0.0.1" "$@" "https://$name:$port/"
}

start_server https "$HTTP_SERVER" --port 0 --tls-cert "$d/live.pem" --tls-key "$d/live.key" \
    --tls-cert "$d/two.pem" --tls-key "$d/two.key"
port=$https_port
for name in one.test two.test www.two.test; do
    [ "$(get "$name" "$port")" = "Hello, World!" ] || fail "curl for $name was not served its certificate"
done
[ "$(subject "" "$port")" = "CN = one.test" ] || fail "no SNI: got [$(subject "" "$port")]"
[ "$(subject other.test "$port")" = "CN = one.test" ] || fail "unknown name: got [$(subject other.test "$port")]"
[ "$(subject www.two.test "$port")" = "CN = two.test" ] || fail "wildcard: got [$(subject www.two.test "$port")]"

# A keep-alive connection open across the reload.
mkfifo "$d/in"
timeout 60 openssl s_client -quiet -connect "127.0.0.1:$port" -servername one.test <"$d/in" >"$d/kept.out" 2>/dev/null &
kept=$!
track "$kept"
exec 3>"$d/in"
request=$'GET / HTTP/1.1\r\nHost: one.test\r\n\r\n'
printf '%s' "$request" >&3
wait_for() { # wait_for N: N answers on the kept connection, within 20 s
    local i
    for i in $(seq 400); do
        [ "$(count 'Hello, World!' "$d/kept.out")" -ge "$1" ] && return 0
        sleep 0.05
    done
    fail "the open connection got $(count 'Hello, World!' "$d/kept.out") answers, not $1"
}
wait_for 1

cp "$d/one_renewed.pem" "$d/live.pem" && cp "$d/one_renewed.key" "$d/live.key"
kill -HUP "$https_pid"
for i in $(seq 200); do
    grep -q 'reloaded the TLS certificates' "$d/https.err" && break
    sleep 0.05
done
grep -q 'reloaded the TLS certificates' "$d/https.err" || fail "no reload after SIGHUP: $(cat "$d/https.err")"
[ "$(subject one.test "$port")" = "CN = one.test, O = renewed" ] || fail "after reload: [$(subject one.test "$port")]"
printf '%s' "$request" >&3
wait_for 2

# A key that does not match: the reload fails and the renewed chain stays.
cp "$d/two.key" "$d/live.key"
kill -HUP "$https_pid"
for i in $(seq 200); do
    grep -q 'TLS reload failed' "$d/https.err" && break
    sleep 0.05
done
grep -q 'TLS reload failed, the old certificates stay: .*does not match' "$d/https.err" ||
    fail "no failed reload reported: $(cat "$d/https.err")"
[ "$(get one.test "$port")" = "Hello, World!" ] || fail "not served after a failed reload"
[ "$(subject one.test "$port")" = "CN = one.test, O = renewed" ] || fail "after a failed reload: [$(subject one.test "$port")]"
printf '%s' "$request" >&3
wait_for 3
exec 3>&-
running "$https_pid" || fail "the server ended"
stop_server https

# With --workers: SIGHUP to the supervisor starts new workers, which read the
# files again; one sent to a worker itself changes nothing.
cp "$d/one.pem" "$d/live.pem" && cp "$d/one.key" "$d/live.key"
start_server workers "$HTTP_SERVER" --port 0 --workers 2 --tls-cert "$d/live.pem" --tls-key "$d/live.key"
kids=$(ps --ppid "$workers_pid" -o pid=)
[ "$(echo $kids | wc -w)" = 2 ] || fail "expected 2 workers: [$kids]"
for kid in $kids; do kill -HUP "$kid"; done
cp "$d/one_renewed.pem" "$d/live.pem" && cp "$d/one_renewed.key" "$d/live.key"
kill -HUP "$workers_pid"
for i in $(seq 600); do
    grep -q 'sockdispatch: reloaded: new workers ' "$d/workers.err" && break
    sleep 0.05
done
grep -q 'sockdispatch: reloaded: new workers ' "$d/workers.err" || fail "workers: $(cat "$d/workers.err")"
[ "$(count 'reloaded the TLS certificates' "$d/workers.err")" = 0 ] || fail "a worker reloaded on its own SIGHUP"
[ "$(subject one.test "$workers_port")" = "CN = one.test, O = renewed" ] || fail "workers after SIGHUP: [$(subject one.test "$workers_port")]"
[ "$(get one.test "$workers_port")" = "Hello, World!" ] || fail "workers not serving after SIGHUP"
stop_server workers

# Client certificates: required, from the CA.
start_server mtls "$HTTP_SERVER" --port 0 --tls-cert "$d/one.pem" --tls-key "$d/one.key" --tls-client-ca "$d/ca.pem"
! get one.test "$mtls_port" >/dev/null 2>&1 || fail "served without a client certificate"
[ "$(get one.test "$mtls_port" --cert "$d/client.pem" --key "$d/client.key")" = "Hello, World!" ] ||
    fail "not served with a client certificate from the CA"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=alice \
    -keyout "$d/stranger.key" -out "$d/stranger.pem" 2>/dev/null || fail "openssl req (stranger) failed"
! get one.test "$mtls_port" --cert "$d/stranger.pem" --key "$d/stranger.key" >/dev/null 2>&1 ||
    fail "served with a client certificate from another CA"
stop_server mtls

# OCSP: a response for one.pem made by openssl ocsp from the CA's index.
serial=$(openssl x509 -in "$d/one.pem" -noout -serial | sed 's/serial=//')
printf 'V\t%s\t\t%s\tunknown\t/CN=one.test\n' "$(date -u -d '+2 days' +%y%m%d%H%M%SZ)" "$serial" >"$d/index.txt"
openssl ocsp -issuer "$d/ca.pem" -cert "$d/one.pem" -reqout "$d/ocsp.req" -no_nonce >/dev/null 2>&1 ||
    fail "openssl ocsp -reqout failed"
openssl ocsp -index "$d/index.txt" -CA "$d/ca.pem" -rsigner "$d/ca.pem" -rkey "$d/ca.key" \
    -reqin "$d/ocsp.req" -respout "$d/one.ocsp" -ndays 1 >/dev/null 2>&1 || fail "openssl ocsp -respout failed"
start_server ocsp "$HTTP_SERVER" --port 0 --tls-cert "$d/one.pem" --tls-key "$d/one.key" --tls-ocsp "$d/one.ocsp" \
    --tls-cert "$d/two.pem" --tls-key "$d/two.key"
echo | timeout 20 openssl s_client -connect "127.0.0.1:$ocsp_port" -servername one.test -status \
    -CAfile "$d/ca.pem" >"$d/status.out" 2>&1 || true
grep -q 'OCSP Response Status: successful' "$d/status.out" || fail "no stapled response: $(cat "$d/status.out")"
grep -q 'Cert Status: good' "$d/status.out" || fail "the stapled response is not good"
echo | timeout 20 openssl s_client -connect "127.0.0.1:$ocsp_port" -servername two.test -status \
    >"$d/status2.out" 2>&1 || true
grep -q 'OCSP response: no response sent' "$d/status2.out" || fail "a response stapled for the chain without one"
stop_server ocsp
echo "PASS"
