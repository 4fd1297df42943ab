"""Wall time of one play over a fleet of hosts, each with its own qord.

    /usr/bin/python3 bench/ansible/run.py [--local N] [--ssh M] [BUILD_DIR]

Starts N local hosts and M hosts reached through an sshd on 127.0.0.1 (the
Ansible suite's fleet, tests/ansible/fleet.py), then runs the suite's site
play three times: the first run (everything changes), the second (nothing
does) and a check-mode run, and prints the wall time of each.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "release"))
    parser.add_argument("--local", type=int, default=18)
    parser.add_argument("--ssh", type=int, default=2)
    args = parser.parse_args()
    os.environ["QOR_BUILD_DIR"] = str(Path(args.build).resolve())
    sys.path.insert(0, str(ROOT / "tests" / "ansible"))
    from fleet import Fleet
    from test_playbooks import MANIFEST, SITE

    fleet = Fleet(local=args.local, ssh=args.ssh)
    try:
        manifest = fleet.write("site.toml", MANIFEST)
        site = fleet.write("site.yml", SITE)
        print(f"{len(fleet.daemons)} hosts ({args.local} local, {args.ssh} over ssh), "
              f"{SITE.count('- local.qor.') + 1} tasks")
        for label, options in (("first run", ()), ("second run", ()), ("check mode", ("--check",))):
            start = time.monotonic()
            report = fleet.play(site, "-e", f"manifest={manifest}", *options)
            took = time.monotonic() - start
            changed = sum(s["changed"] for s in report["stats"].values())
            failed = sum(s["failures"] + s["unreachable"] for s in report["stats"].values())
            print(f"{label:11} {took:6.1f} s  changed {changed:3}  failed {failed}")
    finally:
        fleet.stop()


if __name__ == "__main__":
    main()
