#!/bin/sh
# The daemon's goal workloads, alternating two builds of qord_bench (say the
# tree before a change and after it) so that both see the same machine:
#
#   bench/compare.sh OLD/bench/qord_bench NEW/bench/qord_bench [ROUNDS]
#
# Prints each round's figures per build. One build alone:
#   cmake --build --preset release --target bench-goals
set -eu
old=$1
new=$2
rounds=${3:-2}
filter='SmallCall|ReadProperties_SocketVsLoopback/10000/|EventLatency|GetState_Clients'
round=1
while [ "$round" -le "$rounds" ]; do
  for build in "$old" "$new"; do
    echo "== round $round: $build"
    "$build" --benchmark_filter="$filter" --benchmark_min_time=0.2 2>/dev/null | grep '^BM_'
  done
  round=$((round + 1))
done
