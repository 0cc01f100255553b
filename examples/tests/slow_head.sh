#!/usr/bin/env bash
# Request heads that never end. The first head on a connection that takes
# longer than the header timeout is answered 408 and closed; one after an
# answered request is closed without an answer. A crowd of slow heads above
# the cap, reopening what the server closes, does not keep well-behaved
# clients out, and one held below the cap costs no CPU while it waits.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/slow_lib.sh"
require timeout

start_server http "$HTTP_SERVER" --port 0 --max-connections 200 --header-timeout 2 --idle-timeout 10 \
    --send-timeout 2

# read_until_close FD: what the server sends until it closes, at most 10 s.
read_until_close() { timeout 10 cat <&"$1" || true; }

# ---- a first head that never ends: 408 after the timeout, not before
exec {fd}<>"/dev/tcp/127.0.0.1/$http_port"
started=$(date +%s%N)
printf 'GET / HTTP/1.1\r\nHost: test\r\n' >&"$fd"
answer=$(read_until_close "$fd")
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
exec {fd}>&-
echo "first head: [${answer%%$'\r'*}] after $elapsed_ms ms"
[[ $answer == $'HTTP/1.1 408 Request Timeout\r\n'* ]] || fail "no 408 for a slow first head: [$answer]"
[ "$elapsed_ms" -ge 1500 ] || fail "the 408 came after $elapsed_ms ms, before the 2 s timeout"

# ---- after an answer: the next head's timeout closes without a 408
exec {fd}<>"/dev/tcp/127.0.0.1/$http_port"
printf 'GET / HTTP/1.1\r\nHost: test\r\n\r\nGET /next HTTP/1.1\r\nHost: test\r\n' >&"$fd"
answer=$(read_until_close "$fd")
exec {fd}>&-
[ "$(grep -c 'HTTP/1.1 200 OK' <<<"$answer")" = 1 ] || fail "the complete request was not answered once: [$answer]"
! grep -q 'HTTP/1.1 408' <<<"$answer" || fail "a 408 after a request was answered on the connection"

# ---- 300 slow heads against a cap of 200, a header line every 0.5 s
attack heads slow-head --port "$http_port" --connections 300 --interval 0.5 --duration 12
probe "slow heads" "$http_pid" 60 --port "$http_port"
finish heads
small_rss "slow heads" "$http_pid"

# ---- 150 slow heads held below the cap, each a single line: all wait for
# the timeout, the server idle meanwhile, then each gets its 408
attack held slow-head --port "$http_port" --connections 150 --interval 60 --reconnect -1 --ramp 0.2 \
    --duration 6
sleep 0.2
idle_cpu "held heads" "$http_pid"
finish held
[ "$(attack_count held 'after a 408')" = 150 ] || fail "not every held head was answered 408"

stop_server http
evicted=$(server_count http evicted)
timed_out=$(server_count http 'timed out')
echo "server: $evicted evicted, $timed_out timed out"
[ "$evicted" -gt 0 ] || fail "the crowd above the cap never made the server evict"
[ "$timed_out" -ge 151 ] || fail "only $timed_out connections timed out"
echo "PASS"
