#!/usr/bin/env bash
# Replays the committed corpus of every harness on a coverage build
# (build/fuzz-coverage) and prints the line coverage of the library (src/),
# of the platform's receiving code (the runtime's reply, listing and event
# decoding in client.cpp and common.cpp, the data library's wire decoder in
# evx_wire.cpp), of the server's session (session.cpp, server.cpp), of the
# client's stream transport (stream_transport.cpp, frame_cutter.hpp) and of
# the daemon's accounting (daemon/charges.cpp).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz-coverage"
harnesses=(fuzz_decode fuzz_receive fuzz_session fuzz_stream fuzz_charges)
suffix=""
for tool in llvm-profdata llvm-cov; do
  if ! command -v "$tool" >/dev/null; then
    if command -v "$tool-14" >/dev/null; then suffix="-14"; else
      echo "$0: $tool not found (Debian package: llvm)" >&2
      exit 1
    fi
  fi
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQOR_BUILD_FUZZERS=ON \
  -DQOR_BUILD_TOOLS=OFF -DQOR_BUILD_BENCHMARKS=OFF -DBUILD_TESTING=OFF \
  -DQOR_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" --target "${harnesses[@]}" >/dev/null

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
for harness in "${harnesses[@]}"; do
  LLVM_PROFILE_FILE="$profiles/$harness.profraw" ASAN_OPTIONS=detect_leaks=0 \
    "$build/fuzz/$harness" -runs=0 "$root/fuzz/corpus/$harness" >/dev/null 2>&1
done
"llvm-profdata$suffix" merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"

report() {
  local objects=()
  for harness in "${harnesses[@]:1}"; do objects+=(-object "$build/fuzz/$harness"); done
  "llvm-cov$suffix" report "$build/fuzz/${harnesses[0]}" "${objects[@]}" \
    -instr-profile="$profiles/merged.profdata" "$@"
}
echo "== library (src/)"
report "$root"/src/*/*.cpp "$root"/src/*/*.h
echo "== runtime receiving code and wire decoder"
report "$root/platform/zavclient/client.cpp" "$root/platform/zavclient/common.cpp" \
  "$root/platform/evx/evx_wire.cpp"
echo "== server session"
report "$root/platform/zavclient/session.cpp" "$root/platform/zavclient/server.cpp"
echo "== client stream transport"
report "$root/platform/zavclient/stream_transport.cpp" "$root/platform/zavclient/frame_cutter.hpp"
echo "== daemon accounting"
report "$root/daemon/charges.cpp"
