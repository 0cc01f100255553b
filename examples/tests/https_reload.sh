#!/usr/bin/env bash
# Certificates renewed under HTTPS keep-alive load: the files renamed over
# and SIGHUP sent while keep-alive clients log every request and answer and
# a loop makes fresh handshakes noting the certificate each was served. In
# one process the keep-alive connections go on (no client connects again)
# and fresh handshakes get the new certificate; with --workers 2 a new
# generation serves it and the old one's clients connect again. No request
# is lost, no handshake fails.
source "$(dirname "$0")/lib.sh"
require python3 openssl timeout
if "$HTTP_SERVER" --tls-cert /dev/null --tls-key /dev/null 2>&1 | grep -q 'has no TLS'; then
    echo "SKIP: built without TLS"
    exit 77
fi
for name in old new; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$name.test" \
        -keyout "$work/$name.key" -out "$work/$name.pem" 2>/dev/null || fail "openssl req failed"
done

# one_run NAME [--workers 2]: a server on copies of "old", renewed to "new" under load.
one_run() {
    local name=$1 i
    shift
    cp "$work/old.pem" "$work/live.pem" && cp "$work/old.key" "$work/live.key"
    rm -f "$work/ready" "$work/end" "$work/subjects"
    start_server "$name" "$HTTP_SERVER" --port 0 --tls-cert "$work/live.pem" --tls-key "$work/live.key" "$@"
    local pid_var="${name}_pid" port_var="${name}_port"
    local pid=${!pid_var} port=${!port_var}
    python3 "$(dirname "$0")/life_clients.py" "$port" 8 "$work/ready" "$work/end" --tls --seconds 50 \
        >"$work/clients.out" 2>"$work/clients.err" &
    local clients=$!
    track "$clients"
    # Fresh handshakes, each its served subject or "failed" on a line; 400 at most.
    (
        for _ in $(seq 400); do
            [ -e "$work/end" ] && break
            subject=$(echo | timeout 10 openssl s_client -connect "127.0.0.1:$port" 2>/dev/null |
                sed -n 's/^subject=//p')
            echo "${subject:-failed}"
        done
    ) >"$work/subjects" &
    local handshakes=$!
    track "$handshakes"
    for i in $(seq 600); do [ -e "$work/ready" ] && [ -s "$work/subjects" ] && break; sleep 0.05; done
    [ -e "$work/ready" ] || fail "$name: the clients were not ready within 30 s"
    cp "$work/new.pem" "$work/next.pem" && mv "$work/next.pem" "$work/live.pem"
    cp "$work/new.key" "$work/next.key" && mv "$work/next.key" "$work/live.key"
    kill -HUP "$pid"
    for i in $(seq 600); do grep -qx "CN = new.test" "$work/subjects" && break; sleep 0.05; done
    # A few more handshakes and requests on the new certificate.
    local n
    n=$(wc -l <"$work/subjects")
    for i in $(seq 600); do [ "$(wc -l <"$work/subjects")" -ge $((n + 5)) ] && break; sleep 0.05; done
    touch "$work/end"
    wait "$clients" || fail "$name: the clients failed: $(cat "$work/clients.err")"
    wait "$handshakes" || true
    echo "$name: $(cat "$work/clients.out"); handshakes: $(sort "$work/subjects" | uniq -c | tr -s ' \n' ' ')"
    grep -qx "CN = new.test" "$work/subjects" || fail "$name: no fresh handshake got the new certificate"
    grep -qx failed "$work/subjects" && fail "$name: a handshake failed"
    # Once the new certificate is served, no handshake gets the old one.
    sed -n '/^CN = new.test$/,$p' "$work/subjects" | grep -qx "CN = old.test" &&
        fail "$name: the old certificate served after the new"
    read -r _ sent _ answered _ lost _ reconnects _ <"$work/clients.out"
    [ "$sent" -gt 0 ] && [ "$lost" = 0 ] && [ "$sent" = "$answered" ] ||
        fail "$name: requests lost: $(cat "$work/clients.out")"
    last_reconnects=$reconnects
    stop_server "$name"
}

one_run single
[ "$last_reconnects" = 0 ] || fail "single: keep-alive connections ended across the reload ($last_reconnects)"
grep -q "reloaded the TLS certificates" "$work/single.err" || fail "single: no reload line"
one_run workers --workers 2
grep -q "sockdispatch: reloaded: new workers " "$work/workers.err" || fail "workers: no new generation"
echo "PASS"
