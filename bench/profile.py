#!/usr/bin/env python3
"""Where the conversion's instructions go: runs one convert/<Kind>/<n>
benchmark under valgrind's callgrind, once collecting only the library's
batches and once only the lower limit's, and prints instructions per record
by origin (the library's src/, the data library, the client runtime, the C
library's allocator and string functions).

Instruction counts do not depend on the machine's load, so they compare the
two sides where timings on a busy machine cannot. Build with debug info for
the per-file split (e.g. -DCMAKE_CXX_FLAGS=-g -DCMAKE_C_FLAGS=-g, Release).

usage: bench/profile.py <path to qor_bench> [Kind] [count]
       Kind: Property (default), StructInstance, Decoration; count: 100
"""
import json
import os
import re
import subprocess
import sys
import tempfile

SIDES = {
    "library": "*timed_batch*lambda()#1*",
    "lower limit": "*timed_batch*lambda()#2*",
}
ORIGINS = [
    ("library (src/)", re.compile(r"/src/")),
    ("data library (platform/evx)", re.compile(r"/platform/evx/")),
    ("client runtime (platform/zavclient)", re.compile(r"/platform/zavclient/")),
    ("allocator (libc malloc)", re.compile(r"malloc")),
    ("strcmp (libc; field lookup by name)", re.compile(r"strcmp")),
    ("string functions (libc)", re.compile(r"/string/|/multiarch/")),
    ("plain loop (bench/)", re.compile(r"/bench/")),
]
LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(\S.*)$")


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
    annotated = subprocess.run(["callgrind_annotate", "--threshold=100", out],
                               capture_output=True, text=True, check=True).stdout
    totals = {}
    in_table = False
    for line in annotated.splitlines():
        if "file:function" in line:
            in_table = True
            continue
        if in_table and line.startswith("-- "):
            break
        match = LINE.match(line) if in_table else None
        if not match:
            continue
        cost = int(match.group(1).replace(",", ""))
        where = match.group(2)
        origin = next((label for label, rx in ORIGINS if rx.search(where)), "other")
        totals[origin] = totals.get(origin, 0) + cost
    return iterations, totals


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    kind = sys.argv[2] if len(sys.argv) > 2 else "Property"
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    name = f"convert/{kind}/{count}"
    batch = max(1, 20000 // count)  # as batch_size() in conversion_bench.cpp
    results = {}
    with tempfile.TemporaryDirectory() as workdir:
        for side, pattern in SIDES.items():
            iterations, totals = run_side(bench, pattern, name, workdir)
            results[side] = {k: v / (iterations * batch * count) for k, v in totals.items()}

    labels = [label for label, _ in ORIGINS] + ["other"]
    print(f"{name}: instructions per record")
    print(f"{'origin':38} {'library':>9} {'lower':>9} {'excess':>9}")
    for label in labels:
        lib = results["library"].get(label, 0.0)
        low = results["lower limit"].get(label, 0.0)
        if lib or low:
            print(f"{label:38} {lib:9.0f} {low:9.0f} {lib - low:9.0f}")
    lib_total = sum(results["library"].values())
    low_total = sum(results["lower limit"].values())
    print(f"{'total':38} {lib_total:9.0f} {low_total:9.0f} {lib_total - low_total:9.0f}"
          f"   ratio {lib_total / low_total:.2f}")


if __name__ == "__main__":
    main()
