"""Python against C: listing and reading the state of N instances of a qord.

    /usr/bin/python3 bench/python/run.py [BUILD_DIR] [--instances N] [--rounds R]

Seeds a repository in a temporary directory with N services of one instance
each (qoradm --manifest), starts qord on it, compiles listing.c against the
build tree, runs it and listing.py, and prints the best run of each way with
the ratio Python / C. Use a Release tree for meaningful figures.
"""

from __future__ import annotations

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def manifest(services: int) -> str:
    text = ['bundle = "bench"\n']
    for k in range(services):
        text.append(f'[[service]]\nname = "bench/s{k}"\n[[service.instance]]\n'
                    'name = "default"\nenabled = true\n')
    return "".join(text)


def answers(path: str) -> bool:
    with socket.socket(socket.AF_UNIX) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def run(argv, env) -> dict:
    out = subprocess.run(argv, env=env, check=True, capture_output=True, text=True).stdout
    return {name: (float(ms), int(count)) for name, ms, count in (l.split() for l in out.splitlines())}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "release"))
    parser.add_argument("--instances", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    with tempfile.TemporaryDirectory(prefix="qor-pybench-") as tmp:
        tmp = Path(tmp)
        env = dict(os.environ, HOME=str(tmp), XDG_RUNTIME_DIR=str(tmp), XDG_STATE_HOME=str(tmp))
        env.pop("QOR_ADDRESS", None)
        (tmp / "site.toml").write_text(manifest(args.instances))
        repository = str(tmp / "repository.db")
        subprocess.run([str(build / "tools" / "qoradm" / "qoradm"), "--repository", repository,
                        "--manifest", str(tmp / "site.toml"), "list"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        program = tmp / "listing"
        subprocess.run(["cc", "-O2", "-std=c11", "-I", str(ROOT / "include"), "-I",
                        str(ROOT / "platform" / "include"), str(HERE / "listing.c"), "-o",
                        str(program), "-L", str(build / "src"), "-L",
                        str(build / "platform" / "zavclient"), "-L", str(build / "platform" / "evx"),
                        "-lqor_client", "-lzavclient", "-levx",
                        f"-Wl,-rpath,{build}/src:{build}/platform/zavclient:{build}/platform/evx"],
                       check=True)
        sock = str(tmp / "qord.sock")
        daemon = subprocess.Popen([str(build / "daemon" / "qord"), "--repository", repository,
                                   "--listen", "unix:" + sock, "--log", str(tmp / "qord.log")],
                                  env=env)
        try:
            for _ in range(1000):
                if answers(sock):
                    break
                time.sleep(0.01)
            py_env = dict(env, QOR_CLIENT_LIBRARY=str(build / "src" / "libqor_client.so.1"),
                          PYTHONPATH=str(ROOT / "bindings" / "python"))
            # Alternating single runs, the best of each: the machine's load
            # then weighs on both alike.
            c, py = {}, {}
            for _ in range(args.rounds):
                for best, argv, child_env in (
                        (c, [str(program), "unix:" + sock, "1"], env),
                        (py, [sys.executable, str(HERE / "listing.py"), "unix:" + sock, "1"],
                         py_env)):
                    for name, figure in run(argv, child_env).items():
                        best[name] = min(best.get(name, figure), figure)
        finally:
            daemon.terminate()
            daemon.wait(10)
    print(f"{'way':8} {'instances':>9} {'C ms':>9} {'Python ms':>10} {'ratio':>6}")
    for name in ("master", "handles"):
        (c_ms, c_n), (p_ms, p_n) = c[name], py[name]
        print(f"{name:8} {c_n:>9} {c_ms:>9.1f} {p_ms:>10.1f} {p_ms / c_ms:>6.2f}")
        if c_n != p_n:
            print(f"  counts differ: C {c_n}, Python {p_n}")


if __name__ == "__main__":
    main()
