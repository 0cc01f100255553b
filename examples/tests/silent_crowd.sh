#!/usr/bin/env bash
# Connections that send nothing, more of them than the cap. Newcomers evict
# the quietest, so a silent crowd reopening what the server closes does not
# keep well-behaved clients out (HTTP and echo), and one the server holds
# costs it no CPU.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/slow_lib.sh"
require timeout

for server in http echo; do
    if [ "$server" = http ]; then
        start_server "$server" "$HTTP_SERVER" --port 0 --max-connections 200 --idle-timeout 30
        proto=()
    else
        start_server "$server" "$ECHO_SERVER" --port 0 --max-connections 200 --idle-timeout 30
        proto=(--echo)
    fi
    pid_var="${server}_pid" port_var="${server}_port"
    pid=${!pid_var} port=${!port_var}

    # 300 against a cap of 200, each reopened 250 ms after the server closes it.
    attack crowd silent "${proto[@]}" --port "$port" --connections 300 --duration 10
    probe "$server, silent crowd" "$pid" 60 "${proto[@]}" --port "$port"
    finish crowd

    # 300 that do not come back: the server keeps the 200 it can and idles.
    attack held silent "${proto[@]}" --port "$port" --connections 300 --reconnect -1 --ramp 0.5 --duration 5
    sleep 0.5
    idle_cpu "$server, silent crowd held" "$pid"
    finish held
    open=$(attack_count held 'open at the end')
    [ "$open" -le 200 ] && [ "$open" -ge 190 ] || fail "$server: $open silent connections held at the cap of 200"
    small_rss "$server, silent crowd" "$pid"

    stop_server "$server"
    evicted=$(server_count "$server" evicted)
    echo "$server: $evicted evicted"
    [ "$evicted" -ge 100 ] || fail "$server: the crowd above the cap never made the server evict"
done
echo "PASS"
