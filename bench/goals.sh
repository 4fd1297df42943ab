#!/bin/sh
# The daemon's goal workloads and the same on D-Bus, alternating round after
# round so that both see the same machine (the bare ping-pong is measured
# inside qord_bench's small call):
#
#   bench/goals.sh QORD_BENCH [DBUS_BENCH] [ROUNDS]
#
# (cmake --build --preset release --target bench-goals runs it.)
set -eu
qord_bench=$1
dbus_bench=${2:-}
rounds=${3:-2}
filter='SmallCall|ReadProperties_SocketVsLoopback/10000/|EventLatency|GetState_Clients'
round=1
while [ "$round" -le "$rounds" ]; do
  echo "== round $round: qord"
  "$qord_bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 2>/dev/null | grep '^BM_'
  if [ -n "$dbus_bench" ]; then
    echo "== round $round: D-Bus"
    "$dbus_bench" 2>/dev/null
  fi
  round=$((round + 1))
done
