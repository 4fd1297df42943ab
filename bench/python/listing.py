"""The Python side of the benchmark: the same two ways as listing.c, through qor.

    python3 listing.py ADDRESS [ROUNDS]
"""

from __future__ import annotations

import sys
import time

import qor


def master(conn) -> int:
    instances = conn.master.instances
    return sum(1 for i in instances if i.state is not None)


def handles(conn) -> int:
    read = 0
    for fmri in conn.list_instances():
        with conn.instance(fmri) as inst:
            if inst.ex_state is not None:
                read += 1
    return read


def main() -> None:
    address, rounds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with qor.connect(address) as conn:
        for name, way in (("master", master), ("handles", handles)):
            best, count = float("inf"), 0
            for _ in range(rounds):
                conn._master = None  # a lookup per run, as in C
                start = time.perf_counter()
                count = way(conn)
                best = min(best, (time.perf_counter() - start) * 1e3)
            print(f"{name} {best:.3f} {count}")


if __name__ == "__main__":
    main()
