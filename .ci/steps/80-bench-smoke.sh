#!/usr/bin/env bash
# The pass and timer benchmarks build and run (briefly), so that they cannot
# rot. The peer servers and the full run are bench/run's, outside CI.
set -euo pipefail
cmake --preset release -DSOCKDISPATCH_BUILD_TESTS=OFF -DSOCKDISPATCH_BUILD_EXAMPLES=OFF \
  -DSOCKDISPATCH_BUILD_BENCHMARKS=ON -DSOCKDISPATCH_BENCH_PEERS=OFF
cmake --build --preset release --target pass_bench pass_bench_diagnostics timer_bench post_bench
bin=build/release/bench
timeout 120 "$bin/pass_bench" --benchmark_min_time=0.01 --benchmark_filter='/(1|16|1000)$'
timeout 60 "$bin/pass_bench_diagnostics" --benchmark_min_time=0.01 --benchmark_filter='library/.*/16$'
# The callgrind mode, natively: it must run its passes and exit cleanly.
for kase in idle ready one; do
  timeout 30 "$bin/pass_bench" --callgrind=library --case="$kase" --n=64 --passes=100
  timeout 30 "$bin/pass_bench" --callgrind=baseline --case="$kase" --n=64 --passes=100
done
# The timer rows, with a few thousand timers instead of a million.
timeout 120 "$bin/timer_bench" --n=2000 --live=100 --benchmark_min_time=0.01
# Posted tasks: ten thousand a thread and fifty wake-ups instead of a million and two thousand.
timeout 60 "$bin/post_bench" --tasks=10000 --wakes=50
