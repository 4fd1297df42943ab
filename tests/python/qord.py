"""A qord started for a test on a socket in a directory of its own.

Shared by the Python suite (conftest.py), the Ansible suite and the
benchmarks; QORD is the build tree's daemon ($QOR_BUILD_DIR, default
build/debug of this checkout).
"""

from __future__ import annotations

import os
import socket
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build" / "debug"))
QORD = BUILD / "daemon" / "qord"


def answers(path: str) -> bool:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def private_env(home: Path) -> dict:
    """The environment for children: every per-user location inside ``home``."""
    env = dict(os.environ)
    for variable, sub in (("HOME", ""), ("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"),
                          ("XDG_CONFIG_HOME", "config")):
        (home / sub).mkdir(parents=True, exist_ok=True, mode=0o700)
        env[variable] = str(home / sub)
    env.pop("QOR_ADDRESS", None)
    return env


class Daemon:
    """A qord owning its own repository and socket under ``directory``."""

    def __init__(self, directory: Path, policy: str | None = None) -> None:
        self.directory = directory
        self.socket = str(directory / "qord.sock")
        self.address = "unix:" + self.socket
        self.log = directory / "qord.log"
        argv = [str(QORD), "--repository", str(directory / "repository.db"),
                "--listen", self.address, "--log", str(self.log)]
        if policy is not None:
            (directory / "policy.toml").write_text(policy)
            argv += ["--policy", str(directory / "policy.toml")]
        self.process = subprocess.Popen(argv, env=private_env(directory / "home"),
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not answers(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"qord did not start: {self.log_text()}")
            time.sleep(0.01)

    def log_text(self) -> str:
        return self.log.read_text() if self.log.exists() else ""

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
