#!/usr/bin/env python3
"""Where the instructions go: runs one benchmark of qor_bench under
valgrind's callgrind, once collecting only one side's batches and once only
the other's, and prints instructions per record by origin (the library's
src/, the data library, the client runtime, the allocator, the C library's
string functions, the plain loops of bench/).

  convert/<Kind>/<n>  the library's conversion against its lower limit
  call/Property/<n>   the whole call against its floor, with the parts of
                      the call (inclusive: encoding, decoding, conversion,
                      releases)

Instruction counts do not depend on the machine's load, so they compare the
two sides where timings on a busy machine cannot. Build with debug info for
the per-file split (e.g. -DCMAKE_CXX_FLAGS=-g -DCMAKE_C_FLAGS=-g, Release).
Paths may be relative to the directory it runs in (callgrind_annotate drops
that prefix), so run it from anywhere, the repository root included.

usage: bench/profile.py <path to qor_bench> [Kind | call] [count]
       Kind: Property (default), StructInstance, Decoration; count: 100
       With LD_PRELOAD set (jemalloc, mimalloc), that allocator's
       instructions are filed as the allocator's.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

# The two sides of each family: the lambdas its timed batches run.
FAMILIES = {
    "convert": [("library", "*timed_batch*lambda()#1*"),
                ("lower limit", "*timed_batch*lambda()#2*")],
    "call": [("whole call", "*timed_calls*whole_call*lambda()#1*"),
             ("floor", "*timed_calls*whole_call*lambda()#2*")],
}
ALLOCATOR_FUNCTION = re.compile(
    r"^(malloc|calloc|realloc|free|cfree|_int_malloc|_int_free|_int_realloc|malloc_consolidate|"
    r"unlink_chunk.*|tcache_.*|__libc_(malloc|calloc|realloc|free)|sysmalloc|systrim|"
    r"alloc_perturb|__default_morecore|__glibc_morecore)\b")


def under(folder):
    """Matches a source file in `folder` of the repository, whether the path
    is absolute or relative to where callgrind_annotate ran."""
    return re.compile(rf"(^|/){re.escape(folder)}/")


# (label, test of (source file, function)); the first that holds wins.
ORIGINS = [
    ("allocator (malloc, counted)", lambda f, fn: bool(
        re.search(r"(^|/)malloc/", f) or f.endswith("alloc_counter.c") or
        ALLOCATOR_FUNCTION.match(fn))),
    ("library (src/)", lambda f, fn: bool(under("src").search(f))),
    ("data library (platform/evx)", lambda f, fn: bool(under("platform/evx").search(f))),
    ("client runtime (platform/zavclient)",
     lambda f, fn: bool(under("platform/zavclient").search(f))),
    ("strcmp (libc; lookup by name)", lambda f, fn: fn.startswith("strcmp") or "strcmp" in f),
    ("string functions (libc)",
     lambda f, fn: bool(re.search(r"(^|/)(string|multiarch)/", f))),
    ("plain loop (bench/)", lambda f, fn: bool(under("bench").search(f))),
]
# The parts of a whole call, by inclusive cost of the function that does it.
# callgrind_annotate splits a function's inclusive cost by the file of its
# inlined code; the entry of the function as a whole is the largest.
PARTS = [
    ("server encode (evx_encode)", re.compile(r"^evx_encode$")),
    ("client decode (evx_decode)", re.compile(r"^evx_decode$")),
    ("library conversion (per record)", re.compile(r"qor::marshal::evx_to_record<qor_Property>")),
    ("releasing the reply (evx_data_free)", re.compile(r"^evx_data_free$")),
    ("caller's release (qor_Property_array_free)", re.compile(r"^qor_Property_array_free$")),
]
LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(\S.*)$")


def table(annotated):
    """(cost, "file:function [object]") rows of callgrind_annotate's table."""
    rows = []
    in_table = False
    for line in annotated.splitlines():
        if "file:function" in line:
            in_table = True
            continue
        if in_table and line.startswith("-- "):
            break
        match = LINE.match(line) if in_table else None
        if match:
            rows.append((int(match.group(1).replace(",", "")), match.group(2)))
    return rows


def split(where):
    """(source file, function) of a row."""
    source, _, function = where.split(" [", 1)[0].partition(":")
    return source, function


def origin_of(where):
    if re.search(r"\[[^]]*(jemalloc|mimalloc)[^]]*\]$", where):
        return ORIGINS[0][0]  # a preloaded allocator, without debug info
    source, function = split(where)
    return next((label for label, test in ORIGINS if test(source, function)), "other")


def run_side(bench, pattern, name, workdir):
    out = os.path.join(workdir, "callgrind.out")
    report = os.path.join(workdir, "report.json")
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
         f"--toggle-collect={pattern}", bench, f"--benchmark_filter=^{name}/",
         "--benchmark_min_time=0.01", "--benchmark_repetitions=1",
         f"--benchmark_out={report}", "--benchmark_out_format=json"],
        capture_output=True, text=True, check=True)
    with open(report) as f:
        iterations = json.load(f)["benchmarks"][0]["iterations"]
    annotate = ["callgrind_annotate", "--threshold=100"]
    totals = {}
    for cost, where in table(subprocess.run(annotate + [out], capture_output=True, text=True,
                                            check=True).stdout):
        origin = origin_of(where)
        totals[origin] = totals.get(origin, 0) + cost
    parts = {}
    for cost, where in table(subprocess.run(annotate + ["--inclusive=yes", out],
                                            capture_output=True, text=True, check=True).stdout):
        function = split(where)[1]
        for label, rx in PARTS:
            if rx.search(function):
                parts[label] = max(parts.get(label, 0), cost)
    return iterations, totals, parts


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    kind = sys.argv[2] if len(sys.argv) > 2 else "Property"
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    family = "call" if kind == "call" else "convert"
    name = f"call/Property/{count}" if family == "call" else f"convert/{kind}/{count}"
    batch = max(1, 20000 // count)  # as batch_size() in conversion_bench.cpp
    sides = FAMILIES[family]
    results = {}
    parts = {}
    with tempfile.TemporaryDirectory() as workdir:
        for side, pattern in sides:
            iterations, totals, side_parts = run_side(bench, pattern, name, workdir)
            records = iterations * batch * count
            results[side] = {k: v / records for k, v in totals.items()}
            parts[side] = {k: v / records for k, v in side_parts.items()}

    first, second = (side for side, _ in sides)
    labels = [label for label, _ in ORIGINS] + ["other"]
    print(f"{name}: instructions per record")
    print(f"{'origin':44} {first:>11} {second:>11} {'excess':>9}")
    for label in labels:
        a = results[first].get(label, 0.0)
        b = results[second].get(label, 0.0)
        if a or b:
            print(f"{label:44} {a:11.0f} {b:11.0f} {a - b:9.0f}")
    a_total = sum(results[first].values())
    b_total = sum(results[second].values())
    print(f"{'total':44} {a_total:11.0f} {b_total:11.0f} {a_total - b_total:9.0f}"
          f"   ratio {a_total / b_total:.2f}")
    if family == "call" and parts[first]:
        print(f"\nparts of the {first} (inclusive, per record)")
        for label, _ in PARTS:
            cost = parts[first].get(label, 0.0)
            print(f"{label:44} {cost:11.0f} {100 * cost / a_total:8.1f} %")


if __name__ == "__main__":
    main()
