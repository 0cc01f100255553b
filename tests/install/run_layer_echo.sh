#!/usr/bin/env bash
# Runs the host-layer echo server built by a consumer: one round trip, a
# silent connection closed by the idle timeout, then SIGTERM and a clean exit.
#   run_layer_echo.sh BINARY
set -euo pipefail
out=$(mktemp)
"$1" 0 1 >"$out" 2>&1 &
pid=$!
trap 'kill -KILL "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^listening on' "$out" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "no listening line"; exit 1; }

exec {fd}<>"/dev/tcp/127.0.0.1/$port"
printf 'hello\n' >&"$fd"
read -r -t 5 reply <&"$fd"
[ "$reply" = hello ] || { echo "echoed [$reply]"; exit 1; }
# Silent now: the one-second idle timeout closes it; the read sees the end.
start=$SECONDS
if read -r -t 10 line <&"$fd"; then echo "unexpected [$line]"; exit 1; fi
[ $((SECONDS - start)) -lt 9 ] || { echo "not closed by the idle timeout"; exit 1; }
exec {fd}<&-
grep -q '^closed: idle timeout$' "$out" || { echo "no idle close: $(cat "$out")"; exit 1; }

kill -TERM "$pid"
wait "$pid"
echo "layer echo: round trip, idle close and SIGTERM ran"
