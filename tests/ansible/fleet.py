"""A fleet for ansible-playbook: hosts that each have a qord of their own.

Local hosts use Ansible's local connection with their own QOR_ADDRESS;
ssh hosts are reached through an sshd on 127.0.0.1 (a free port, generated
keys) that this module starts. Everything lives in one temporary directory
(traversable by other accounts, so that a play can run as nobody), with
copies of the collection, the Python package and the libraries, as the
checkout may be in a folder other accounts cannot enter; HOME, Ansible's local and remote temporary directories and its
configuration point into it. Used by the Ansible suite and bench/ansible.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from qord import BUILD, QORD, ROOT, Daemon  # noqa: E402

SSHD = "/usr/sbin/sshd"
PYTHON = "/usr/bin/python3"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_answers(port: int) -> bool:
    with socket.socket() as probe:
        probe.settimeout(0.2)
        return probe.connect_ex(("127.0.0.1", port)) == 0


class Sshd:
    """An sshd on 127.0.0.1 that lets the current account in with a generated key."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            str(directory / key)], check=True)
        shutil.copy(directory / "user_key.pub", directory / "authorized_keys")
        os.chmod(directory / "authorized_keys", 0o600)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation directory
        self.port = free_port()
        config = directory / "sshd_config"
        config.write_text(
            f"ListenAddress 127.0.0.1\nPort {self.port}\nHostKey {directory / 'host_key'}\n"
            f"AuthorizedKeysFile {directory / 'authorized_keys'}\nPidFile {directory / 'sshd.pid'}\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
            "StrictModes no\nPermitRootLogin prohibit-password\n")
        self.process = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)],
                                        stderr=open(directory / "sshd.log", "w"))
        deadline = time.monotonic() + 5
        while not port_answers(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("sshd did not start: " + (directory / "sshd.log").read_text())
            time.sleep(0.02)
        self.key = directory / "user_key"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class Fleet:
    """``local`` hosts on the local connection and ``ssh`` hosts through sshd, each with a qord."""

    def __init__(self, local: int, ssh: int = 0) -> None:
        self.directory = Path(tempfile.mkdtemp(prefix="qor-ansible-"))
        os.chmod(self.directory, 0o755)
        self.daemons: dict[str, Daemon] = {}
        self.sshd = None
        try:
            self._copy_what_plays_load()
            if ssh:
                (self.directory / "sshd").mkdir()
                self.sshd = Sshd(self.directory / "sshd")
            names = [f"local{k}" for k in range(local)] + [f"ssh{k}" for k in range(ssh)]
            for name in names:
                (self.directory / name).mkdir(mode=0o755)
                self.daemons[name] = Daemon(self.directory / name)
        except BaseException:
            self.stop()
            raise
        self._write_configuration()

    def _copy_what_plays_load(self) -> None:
        d = self.directory
        shutil.copytree(ROOT / "ansible", d / "collections",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(ROOT / "bindings" / "python", d / "python",
                        ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
        (d / "lib").mkdir()
        for library in (BUILD / "src" / "libqor_client.so.1",
                        BUILD / "platform" / "zavclient" / "libzavclient.so.1",
                        BUILD / "platform" / "evx" / "libevx.so.1"):
            shutil.copy(library, d / "lib" / library.name)
        for path in (d / "collections", d / "python", d / "lib"):
            for directory, _, files in os.walk(path):
                os.chmod(directory, 0o755)
                for name in files:
                    os.chmod(Path(directory) / name, 0o644)

    def _write_configuration(self) -> None:
        d = self.directory
        lines = ["[qor]"]
        for name, daemon in self.daemons.items():
            if name.startswith("ssh"):
                lines.append(
                    f"{name} ansible_host=127.0.0.1 ansible_port={self.sshd.port} "
                    f"ansible_user={os.environ.get('USER') or 'root'} "
                    f"ansible_ssh_private_key_file={self.sshd.key} "
                    "ansible_ssh_common_args='-o StrictHostKeyChecking=no "
                    "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR' "
                    f"qor_address={daemon.address}")
            else:
                lines.append(f"{name} ansible_connection=local qor_address={daemon.address}")
        lines += ["", "[qor:vars]", f"ansible_python_interpreter={PYTHON}",
                  f"qor_package={d / 'python'}",
                  f"qor_library={d / 'lib' / 'libqor_client.so.1'}",
                  f"qor_library_path={d / 'lib'}",
                  f"qor_path={QORD.parent}:/usr/bin:/bin"]
        (d / "inventory").write_text("\n".join(lines) + "\n")
        (d / "ansible.cfg").write_text("[defaults]\n")
        for sub in ("home", "local-tmp", "remote-tmp"):
            (d / sub).mkdir(mode=0o777, exist_ok=True)
            os.chmod(d / sub, 0o777)

    def environment(self) -> dict:
        d = self.directory
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ANSIBLE_", "QOR_"))}
        env.update(
            HOME=str(d / "home"), ANSIBLE_CONFIG=str(d / "ansible.cfg"),
            ANSIBLE_COLLECTIONS_PATH=str(d / "collections"), ANSIBLE_LOCAL_TEMP=str(d / "local-tmp"),
            ANSIBLE_REMOTE_TMP=str(d / "remote-tmp"), ANSIBLE_STDOUT_CALLBACK="json",
            ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_RETRY_FILES_ENABLED="False",
            ANSIBLE_NOCOLOR="1", ANSIBLE_FORKS=str(max(5, len(self.daemons))),
            ANSIBLE_PYTHON_INTERPRETER=PYTHON, ANSIBLE_DEPRECATION_WARNINGS="False",
            ANSIBLE_PIPELINING="True",
            ANSIBLE_SSH_CONTROL_PATH_DIR=str(d / "home" / "cp"))
        return env

    def write(self, name: str, text: str) -> Path:
        path = self.directory / name
        path.write_text(text)
        os.chmod(path, 0o644)
        return path

    def play(self, playbook: Path, *options: str, as_nobody: bool = False, limit: str = "") -> dict:
        """Runs ansible-playbook; its JSON report with ``rc`` added."""
        argv = ["ansible-playbook", "-i", str(self.directory / "inventory"), str(playbook), *options]
        if limit:
            argv += ["--limit", limit]
        if as_nobody:
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]
        done = subprocess.run(argv, env=self.environment(), cwd=self.directory,
                              capture_output=True, text=True, timeout=240)
        try:
            report = json.loads(done.stdout[done.stdout.index("{"):])
        except ValueError:
            raise AssertionError(f"no report from ansible-playbook: {done.stdout}{done.stderr}")
        report["rc"] = done.returncode
        return report

    def stop(self) -> None:
        for daemon in self.daemons.values():
            daemon.stop()
        if self.sshd is not None:
            self.sshd.stop()
        shutil.rmtree(self.directory, ignore_errors=True)


PLAY_ENVIRONMENT = """\
  environment:
    QOR_ADDRESS: "{{ qor_address }}"
    QOR_CLIENT_LIBRARY: "{{ qor_library }}"
    LD_LIBRARY_PATH: "{{ qor_library_path }}"
    PYTHONPATH: "{{ qor_package }}"
    PATH: "{{ qor_path }}"
"""
