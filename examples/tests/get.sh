#!/usr/bin/env bash
# sockdispatch-get against the project's own sockdispatch-http (plain, and
# over TLS with a CA and certificates made here by openssl) and against a
# python3 server of fixed answers: bodies to stdout, each failure with its
# own exit code and one line on stderr, the request it sends. Names
# ("localhost") are get_names.sh's.
source "$(dirname "$0")/lib.sh"
require python3 openssl timeout
here=$(dirname "$0")
tls_built=1
! "$HTTP_SERVER" --tls-cert /dev/null --tls-key /dev/null 2>&1 | grep -q 'has no TLS' || tls_built=0

# get NAME ARGS...: runs the fetcher, its stdout and stderr in NAME.out and
# NAME.err; sets `status`.
get() {
    local name=$1
    shift
    status=0
    timeout 30 "$FETCHER" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
}

# expect NAME CODE: the exit status, and (unless 0) one line on stderr.
expect() {
    local name=$1 code=$2
    [ "$status" = "$code" ] || fail "$name: exit $status, expected $code: $(cat "$work/$name.err")"
    if [ "$code" = 0 ]; then
        [ ! -s "$work/$name.err" ] || fail "$name: wrote to stderr: $(cat "$work/$name.err")"
    else
        [ "$(wc -l <"$work/$name.err")" = 1 ] || fail "$name: not one line on stderr: $(cat "$work/$name.err")"
        grep -q '^sockdispatch-get: ' "$work/$name.err" || fail "$name: $(cat "$work/$name.err")"
    fi
}

# ---- usage
get help --help
[ "$status" = 0 ] && grep -q '^exit status:' "$work/help.out" && grep -q '^  6 ' "$work/help.out" ||
    fail "--help: $(cat "$work/help.out" "$work/help.err")"
get no_url
[ "$status" = 2 ] || fail "no URL: exit $status"
get two_urls http://127.0.0.1/ http://127.0.0.1/
[ "$status" = 2 ] || fail "two URLs: exit $status"
get bad_option --no-such http://127.0.0.1/
[ "$status" = 2 ] || fail "an unknown option: exit $status"
get ftp ftp://127.0.0.1/
expect ftp 2
get credentials http://user:pw@127.0.0.1/
expect credentials 2

# ---- the project's own server
start_server http "$HTTP_SERVER" --port 0
get page "http://127.0.0.1:$http_port/index.html?x=1"
expect page 0
[ "$(cat "$work/page.out")" = "Hello, World!" ] || fail "page: [$(cat "$work/page.out")]"
# --verbose shows the module's lifecycle lines; without it they stay off.
get verbose --verbose "http://127.0.0.1:$http_port/"
[ "$status" = 0 ] || fail "--verbose: exit $status"
grep -q 'closed properly' "$work/verbose.err" && grep -q 'HTTP/1.1 200 OK' "$work/verbose.err" ||
    fail "--verbose: $(cat "$work/verbose.err")"
# A target over the server's head limit: its 431 is an HTTP failure.
get too_long "http://127.0.0.1:$http_port/$(printf 'a%.0s' $(seq 9000))"
expect too_long 5
grep -q 'HTTP 431' "$work/too_long.err" || fail "too long: $(cat "$work/too_long.err")"
[ ! -s "$work/too_long.out" ] || fail "the body of a 431 went to stdout"
stop_server http

# IPv6 in brackets, where the machine has ::1.
if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
    start_server http6 "$HTTP_SERVER" --port 0 --bind ::1
    get ipv6 "http://[::1]:$http6_port/"
    expect ipv6 0
    [ "$(cat "$work/ipv6.out")" = "Hello, World!" ] || fail "ipv6: [$(cat "$work/ipv6.out")]"
    stop_server http6
else
    echo "no ::1 here: the IPv6 case left out"
fi

# ---- fixed answers
export REQUEST_LOG=$work/requests.log LARGE_BODY=$work/large.expected
start_server canned python3 "$here/canned_http.py"
base="http://127.0.0.1:$canned_port"
get chunked "$base/chunked"
expect chunked 0
[ "$(cat "$work/chunked.out")" = "hello chunks" ] || fail "chunked: [$(cat "$work/chunked.out")]"
get until_close "$base/until-close"
expect until_close 0
[ "$(cat "$work/until_close.out")" = "to the end" ] || fail "until close: [$(cat "$work/until_close.out")]"
for large in large large-chunked; do
    get "$large" "$base/$large"
    expect "$large" 0
    cmp -s "$work/$large.out" "$LARGE_BODY" || fail "$large: the body differs ($(wc -c <"$work/$large.out") bytes)"
done
# A reader that goes away: the rest cannot be written, and that is said.
status=0
timeout 30 "$FETCHER" "$base/large" 2>"$work/closed_stdout.err" | head -c 10 >/dev/null || status=$?
[ "$status" = 1 ] || fail "stdout closed early: exit $status"
grep -q 'cannot write the body' "$work/closed_stdout.err" || fail "$(cat "$work/closed_stdout.err")"
get interim "$base/interim"
expect interim 0
[ "$(cat "$work/interim.out")" = "ok" ] || fail "interim: [$(cat "$work/interim.out")]"
# What it asked: one GET of the path and query, Host with the port, closing.
grep -aq "^GET /chunked HTTP/1.1"$'\r'"\$" "$REQUEST_LOG" || fail "request line: $(cat "$REQUEST_LOG")"
grep -aq "^Host: 127.0.0.1:$canned_port"$'\r'"\$" "$REQUEST_LOG" || fail "no Host: $(cat "$REQUEST_LOG")"
grep -aq "^Connection: close"$'\r'"\$" "$REQUEST_LOG" || fail "no Connection: close"
grep -aq "^User-Agent: sockdispatch-get/" "$REQUEST_LOG" || fail "no User-Agent"

get not_found "$base/404"
expect not_found 5
grep -q 'HTTP 404 Not Found' "$work/not_found.err" || fail "404: $(cat "$work/not_found.err")"
[ ! -s "$work/not_found.out" ] || fail "the body of a 404 went to stdout"
get moved "$base/moved"
expect moved 5
grep -q 'redirect to http://127.0.0.1/elsewhere, not followed' "$work/moved.err" ||
    fail "301: $(cat "$work/moved.err")"
for bad in malformed short huge-head nothing; do
    get "$bad" "$base/$bad"
    expect "$bad" 7
done
grep -q 'two different Content-Length' "$work/malformed.err" || fail "$(cat "$work/malformed.err")"
grep -q 'after 9 of 100 bytes' "$work/short.err" || fail "$(cat "$work/short.err")"
grep -q 'larger than' "$work/huge-head.err" || fail "$(cat "$work/huge-head.err")"
get reset "$base/reset"
expect reset 3

# ---- timeouts: a server that takes the connection and never answers
get held --timeout 1 "$base/hold"
expect held 6
grep -q 'timed out' "$work/held.err" || fail "$(cat "$work/held.err")"
# The same during a TLS handshake that never completes.
get held_tls --timeout 1 "https://127.0.0.1:$canned_port/"
if [ "$tls_built" = 1 ]; then
    expect held_tls 6
    grep -q 'TLS handshake' "$work/held_tls.err" || fail "$(cat "$work/held_tls.err")"
else
    expect held_tls 4  # no TLS in this build: https:// is refused as such
fi

# ---- a refused port: one bound and closed here, nobody listening
free_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
get refused "http://127.0.0.1:$free_port/"
expect refused 3
grep -q 'refused' "$work/refused.err" || fail "$(cat "$work/refused.err")"

end "$canned_pid"
if [ "$tls_built" = 0 ]; then
    echo "PASS (built without TLS: the TLS cases left out)"
    exit 0
fi

# ---- TLS, from sockdispatch-http with a certificate of a CA made here
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=get-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout ca.key -out ca.pem 2>/dev/null || fail "openssl: the CA"
other_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=another-ca \
        -addext basicConstraints=critical,CA:TRUE -keyout other-ca.key -out other-ca.pem 2>/dev/null
}
other_ca || fail "openssl: the other CA"
# leaf NAME SAN [USAGE [CA]]: a key and a certificate signed by CA (default
# the CA), for USAGE (default serverAuth).
leaf() {
    local ca=${4:-ca}
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" -keyout "$1.key" \
        -out "$1.csr" 2>/dev/null &&
        printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=%s\n' "$2" "${3:-serverAuth}" \
            >"$1.ext" &&
        openssl x509 -req -in "$1.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 2 -extfile "$1.ext" \
            -out "$1.pem" 2>/dev/null
}
leaf right 'DNS:localhost,IP:127.0.0.1,IP:::1' || fail "openssl: the right certificate"
leaf wrong 'DNS:other.example,IP:192.0.2.1' || fail "openssl: the wrong certificate"
leaf alice 'email:alice@example.org' clientAuth || fail "openssl: the client certificate"
leaf mallory 'email:mallory@example.org' clientAuth other-ca || fail "openssl: the other CA's client certificate"
cd - >/dev/null

start_server https "$HTTP_SERVER" --port 0 --tls-cert "$work/right.pem" --tls-key "$work/right.key"
url="https://127.0.0.1:$https_port/"
get tls --cacert "$work/ca.pem" "$url"
expect tls 0
[ "$(cat "$work/tls.out")" = "Hello, World!" ] || fail "tls: [$(cat "$work/tls.out")]"
# Not trusted: the system's CAs alone, and another CA.
get untrusted "$url"
expect untrusted 4
get other_ca --cacert "$work/other-ca.pem" "$url"
expect other_ca 4
grep -q 'certificate verify failed' "$work/other_ca.err" || fail "$(cat "$work/other_ca.err")"
[ ! -s "$work/untrusted.out" ] && [ ! -s "$work/other_ca.out" ] || fail "a body came over an untrusted connection"
get no_cacert --cacert "$work/no-such.pem" "$url"
expect no_cacert 4
# Plain HTTP to the TLS port: the server's refusal is no answer.
get plain_to_tls "http://127.0.0.1:$https_port/"
[ "$status" != 0 ] || fail "plain HTTP to a TLS port succeeded"
stop_server https

# A certificate of the trusted CA, but for another name than the URL's host.
start_server wrong "$HTTP_SERVER" --port 0 --tls-cert "$work/wrong.pem" --tls-key "$work/wrong.key"
get wrong_name --cacert "$work/ca.pem" "https://127.0.0.1:$wrong_port/"
expect wrong_name 4
grep -q "mismatch" "$work/wrong_name.err" || fail "$(cat "$work/wrong_name.err")"
stop_server wrong

# A server that requires client certificates of the CA: refused without one
# and with one of another CA, served with the CA's.
start_server mtls "$HTTP_SERVER" --port 0 --tls-cert "$work/right.pem" --tls-key "$work/right.key" \
    --tls-client-ca "$work/ca.pem"
url="https://127.0.0.1:$mtls_port/"
get client_cert --cacert "$work/ca.pem" --cert "$work/alice.pem" --key "$work/alice.key" "$url"
expect client_cert 0
[ "$(cat "$work/client_cert.out")" = "Hello, World!" ] || fail "client certificate: [$(cat "$work/client_cert.out")]"
for refused in no_client_cert mallory; do
    if [ "$refused" = mallory ]; then
        get "$refused" --cacert "$work/ca.pem" --cert "$work/mallory.pem" --key "$work/mallory.key" "$url"
    else
        get "$refused" --cacert "$work/ca.pem" "$url"
    fi
    expect "$refused" 4
    [ ! -s "$work/$refused.out" ] || fail "$refused: served: $(cat "$work/$refused.out")"
done
# A key that is not the certificate's, a missing file, a certificate alone.
get wrong_key --cacert "$work/ca.pem" --cert "$work/alice.pem" --key "$work/mallory.key" "$url"
expect wrong_key 4
get no_cert_file --cacert "$work/ca.pem" --cert "$work/no-such.pem" --key "$work/alice.key" "$url"
expect no_cert_file 4
get cert_alone --cacert "$work/ca.pem" --cert "$work/alice.pem" "$url"
expect cert_alone 2
stop_server mtls
echo "PASS"
