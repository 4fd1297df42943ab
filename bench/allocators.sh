#!/bin/sh
# Runs the benchmarks once with the C library's allocator and once with each
# general-purpose allocator the distribution ships that is installed
# (jemalloc: libjemalloc2, mimalloc: libmimalloc2.0), preloaded, and prints
# each run's summary tables. Arguments after the binary go to it.
#
# usage: bench/allocators.sh <path to qor_bench> [benchmark options]
set -eu
[ $# -ge 1 ] || { echo "usage: $0 <path to qor_bench> [benchmark options]" >&2; exit 2; }
bench=$1
shift

# The installed shared object of a library, by soname, or nothing.
# (ldconfig lives in /sbin, which a user's PATH may lack.)
find_library() {
  "$(command -v ldconfig || echo /sbin/ldconfig)" -p | awk -v name="$1" '$1 == name { print $NF; exit }'
}

run() {
  label=$1
  preload=$2
  shift 2
  echo "== allocator: $label"
  # Only the summary: everything from its first heading on.
  LD_PRELOAD=$preload "$bench" "$@" | sed -n '/^Conversion of a received array/,$p'
  echo
}

run "C library (glibc malloc)" "" "$@"
for soname in libjemalloc.so.2 libmimalloc.so.2; do
  library=$(find_library "$soname")
  if [ -n "$library" ]; then
    run "${soname%%.so*} ($library)" "$library" "$@"
  else
    echo "== allocator: $soname not installed (skipped)"
  fi
done
