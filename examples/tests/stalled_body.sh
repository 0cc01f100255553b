#!/usr/bin/env bash
# Request bodies that trickle or stop. A body that makes no progress for
# the header timeout closes its connection; a crowd of trickling bodies above
# the cap, reopening what the server closes, does not keep well-behaved
# clients out, and bodies that have stopped cost no CPU while they wait.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/slow_lib.sh"
require timeout

start_server http "$HTTP_SERVER" --port 0 --max-connections 200 --header-timeout 2 --idle-timeout 10 \
    --send-timeout 2

# ---- 300 bodies of 10 MB against a cap of 200, a byte every 0.5 s
attack bodies stalled-body --port "$http_port" --connections 300 --interval 0.5 --trickle 1 --duration 12
probe "trickling bodies" "$http_pid" 60 --port "$http_port"
finish bodies
small_rss "trickling bodies" "$http_pid"

# ---- 150 bodies below the cap that stop after the head: the server idles
# until the timeout, then closes every one
attack stopped stalled-body --port "$http_port" --connections 150 --trickle 0 --reconnect -1 --ramp 0.2 \
    --duration 6
sleep 0.2
idle_cpu "stopped bodies" "$http_pid"
finish stopped
[ "$(attack_count stopped 'closed by the server')" = 150 ] || fail "not every stopped body was closed"

stop_server http
evicted=$(server_count http evicted)
timed_out=$(server_count http 'timed out')
echo "server: $evicted evicted, $timed_out timed out"
[ "$evicted" -gt 0 ] || fail "the crowd above the cap never made the server evict"
[ "$timed_out" -ge 150 ] || fail "only $timed_out connections timed out"
echo "PASS"
