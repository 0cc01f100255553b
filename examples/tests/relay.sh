#!/usr/bin/env bash
# sockdispatch-relay in front of sockdispatch-echo: a few MiB in several
# concurrent streams come back intact; socat's end of input passes through
# both ways (half-close), over TCP and over Unix sockets; TLS terminated at
# the relay and originated by it, with a certificate made here by openssl;
# --max-connections over both descriptors of each pair; and clients that send
# without end and never read, or read slowly from a fast backend, leave its
# memory bounded.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/slow_lib.sh"
require socat sha256sum timeout head
RELAY=${RELAY:?the relay binary}

start_server echo "$ECHO_SERVER" --port 0
start_server relay "$RELAY" --listen 127.0.0.1:0 --to "127.0.0.1:$echo_port"

# echo's answer comes back only if the end of input reached the echo server
# and its end came back: socat waits for both (60 s, past the timeout, if
# the end were not passed on).
reply=$(echo x | timeout 20 socat -t 60 - "TCP:127.0.0.1:$relay_port") || fail "socat through the relay failed"
[ "$reply" = x ] || fail "half-close through the relay: got [$reply]"

head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/blob"
want=$(sha256sum <"$work/blob" | cut -d' ' -f1)
pids=()
for i in 1 2 3 4 5 6; do
    timeout 60 socat -t 20 - "TCP:127.0.0.1:$relay_port" <"$work/blob" | sha256sum | cut -d' ' -f1 >"$work/sum.$i" &
    pids+=($!)
    track "$!"
done
for p in "${pids[@]}"; do wait "$p" || fail "a stream through the relay failed"; done
for i in 1 2 3 4 5 6; do
    [ "$(cat "$work/sum.$i")" = "$want" ] || fail "stream $i came back changed"
done

# Clients that send without end and never read: the relay reads from each
# only what the echo server takes, and that only what the client reads.
attack held never-read --echo --port "$relay_port" --connections 50 --reconnect -1 --duration 4
finish held
small_rss "relay, never read" "$relay_pid"
stop_server relay
grep -q ' 0 shed' "$work/relay.err" || fail "the relay shed connections: $(tail -n 1 "$work/relay.err")"
stop_server echo

# Clients that read 1 MB/s from a backend that sends as fast as loopback
# takes it: the relay reads from the backend only what each client takes,
# so its memory stays bounded (unbounded, it would hold GBs within seconds)
# while every client still gets its share.
cat >"$work/source.py" <<'PY'
import socket, sys, threading, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print("listening on 127.0.0.1:%d" % s.getsockname()[1], flush=True)
chunk = bytes(1 << 20)
def flood(c):
    try:
        while True:
            c.sendall(chunk)
    except OSError:
        pass
    c.close()
end = time.monotonic() + 60  # the test ends it sooner
s.settimeout(1)
while time.monotonic() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    threading.Thread(target=flood, args=(c,), daemon=True).start()
PY
cat >"$work/reader.py" <<'PY'
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
c = socket.socket()
c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
c.connect(("127.0.0.1", port))
got, start = 0, time.monotonic()
while time.monotonic() - start < seconds:
    # 64 KiB every 1/16 s: 1 MiB/s, whatever the relay could send.
    want = 64 * 1024
    while want > 0:
        n = len(c.recv(want))
        if n == 0:
            sys.exit("the relay ended the stream after %d bytes" % got)
        want -= n
        got += n
    time.sleep(1 / 16)
print(got)
PY
start_server flood python3 "$work/source.py"
start_server srelay "$RELAY" --listen 127.0.0.1:0 --to "127.0.0.1:$flood_port"
readers=()
for i in 1 2 3 4; do
    timeout 30 python3 "$work/reader.py" "$srelay_port" 3 >"$work/reader.$i" 2>"$work/reader.$i.err" &
    readers+=($!)
    track "$!"
done
for p in "${readers[@]}"; do wait "$p" || fail "a slow reader failed: $(cat "$work"/reader.*.err)"; done
for i in 1 2 3 4; do
    # At least a third of its 3 MiB, on a loaded machine.
    [ "$(cat "$work/reader.$i")" -ge $((1024 * 1024)) ] || fail "slow reader $i got only $(cat "$work/reader.$i") bytes"
done
small_rss "relay, slow readers of a fast source" "$srelay_pid"
stop_server srelay
end "$flood_pid"

# --max-connections counts both descriptors of a pair: with 6, ten idle
# clients leave at most six open, three pairs, the older ones evicted.
start_server echo "$ECHO_SERVER" --port 0
start_server crelay "$RELAY" --listen 127.0.0.1:0 --to "127.0.0.1:$echo_port" --max-connections 6
base=$(ls "/proc/$crelay_pid/fd" | wc -l)
clients=()
for i in $(seq 10); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$crelay_port"
    clients+=("$fd")
    sleep 0.3  # each quiet a while before the next comes
done
held=$(($(ls "/proc/$crelay_pid/fd" | wc -l) - base))
[ "$held" -le 6 ] || fail "the relay holds $held descriptors at a cap of 6"
[ "$held" -ge 4 ] || fail "the relay holds only $held descriptors: newcomers were refused"
for fd in "${clients[@]}"; do exec {fd}>&-; done
stop_server crelay
evicted=$(sed -n 's/.* \([0-9][0-9]*\) evicted.*/\1/p' "$work/crelay.err")
[ "${evicted:-0}" -ge 7 ] || fail "expected 7 evicted pairs at least: $(tail -n 1 "$work/crelay.err")"
stop_server echo

# Unix sockets at both ends. start_unix NAME PATH COMMAND...: waits for the
# server's "listening on unix:PATH" line, sets NAME_pid.
start_unix() {
    local name=$1 path=$2 i
    shift 2
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    printf -v "${name}_pid" %s "$!"
    track "$!"
    for i in $(seq 600); do
        grep -qF "listening on unix:$path" "$work/$name.out" && return 0
        sleep 0.05
    done
    fail "$name did not listen on $path within 30 s"
}
start_unix uecho "$work/echo.sock" "$ECHO_SERVER" --unix "$work/echo.sock"
start_unix urelay "$work/relay.sock" "$RELAY" --unix "$work/relay.sock" --to-unix "$work/echo.sock"
reply=$(echo over unix | timeout 20 socat -t 60 - "UNIX-CONNECT:$work/relay.sock") || fail "socat over unix failed"
[ "$reply" = "over unix" ] || fail "unix through the relay: got [$reply]"
got=$(timeout 60 socat -t 20 - "UNIX-CONNECT:$work/relay.sock" <"$work/blob" | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "a stream over unix sockets came back changed"
stop_server urelay
stop_server uecho

# TLS: the client speaks TLS to the relay, the relay TLS to the echo server.
require openssl
if "$RELAY" --to 127.0.0.1:1 --tls-cert /dev/null --tls-key /dev/null 2>&1 | grep -q 'has no TLS'; then
    echo "PASS (built without TLS: its part skipped)"
    exit 0
fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null ||
    fail "openssl req failed"
start_server techo "$ECHO_SERVER" --port 0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
start_server trelay "$RELAY" --listen 127.0.0.1:0 --to "127.0.0.1:$techo_port" --to-tls --cacert "$work/cert.pem" \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
reply=$(printf 'over tls\n' | timeout 20 socat -t 10 - "OPENSSL:localhost:$trelay_port,cafile=$work/cert.pem") ||
    fail "socat over TLS through the relay failed"
[ "$reply" = "over tls" ] || fail "TLS through the relay: got [$reply]"
got=$(timeout 60 socat -t 20 - "OPENSSL:localhost:$trelay_port,cafile=$work/cert.pem" <"$work/blob" |
    sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "a stream over TLS came back changed"
# The cap with TLS at the front: the backend connection opens with the
# client's, before its handshake, so four TLS clients at a cap of 4 hold 4.
start_server tcrelay "$RELAY" --listen 127.0.0.1:0 --to "127.0.0.1:$techo_port" --to-tls --cacert "$work/cert.pem" \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --max-connections 4
base=$(ls "/proc/$tcrelay_pid/fd" | wc -l)
holders=()
for i in 1 2 3 4; do
    sleep 4 | timeout 20 socat - "OPENSSL:localhost:$tcrelay_port,cafile=$work/cert.pem" >/dev/null 2>&1 &
    holders+=($!)
    track "$!"
    sleep 0.4
done
held=$(($(ls "/proc/$tcrelay_pid/fd" | wc -l) - base))
[ "$held" -le 4 ] || fail "the TLS relay holds $held descriptors at a cap of 4"
for p in "${holders[@]}"; do wait "$p" || true; done
stop_server tcrelay

# A backend whose certificate the relay does not trust: the client's stream
# ends with nothing relayed, and the relay lives on.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/other-key.pem" -out "$work/other.pem" 2>/dev/null || fail "openssl req failed"
start_server brelay "$RELAY" --listen 127.0.0.1:0 --to "127.0.0.1:$techo_port" --to-tls --cacert "$work/other.pem"
reply=$(echo x | timeout 20 socat -t 10 - "TCP:127.0.0.1:$brelay_port" 2>/dev/null || true)
[ -z "$reply" ] || fail "relayed to a backend it does not trust: [$reply]"
stop_server brelay
stop_server trelay
stop_server techo
echo "PASS"
