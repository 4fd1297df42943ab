#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (the "fuzz" preset) and runs each
# of them for the given number of seconds (default 30), side by side, starting
# from the committed seed corpus. 0 seconds replays the corpus only. Fails
# when a harness finds a crash, a leak, a sanitizer report or a broken
# property; the input that did it is left in build/fuzz/fuzz-artifacts/.
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
harnesses=(fuzz_decode fuzz_receive fuzz_session fuzz_stream fuzz_charges)

if ! command -v clang++ >/dev/null; then
  echo "$0: clang++ not found (Debian packages: clang, libclang-rt-14-dev)" >&2
  exit 1
fi

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${harnesses[@]}"

# New inputs go to a scratch corpus in the build tree; the committed one is
# only read.
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"

if [[ "$seconds" -eq 0 ]]; then
  duration=(-runs=0)
else
  duration=(-max_total_time="$seconds")
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

pids=()
for harness in "${harnesses[@]}"; do
  scratch="$build/fuzz-corpus/$harness"
  mkdir -p "$scratch"
  # Values of the module's types encode in a few hundred bytes; 4 KiB leaves
  # room for long strings and arrays without slowing the search down.
  "$build/fuzz/$harness" "${duration[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$harness-" \
    "$scratch" "$root/fuzz/corpus/$harness" >"$logs/$harness.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!harnesses[@]}"; do
  harness="${harnesses[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$harness.log")"
    echo "$harness: ok, ${runs:-0} executions in ${seconds} s"
  else
    failed=1
    echo "$harness: FAILED (log: $logs/$harness.log)" >&2
    grep -E "ERROR:|SUMMARY:|property violated|Test unit written" "$logs/$harness.log" >&2 || true
  fi
done
exit "$failed"
