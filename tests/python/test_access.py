"""A denied account, through a forked child running as another uid."""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from pathlib import Path

import pytest

import qor
from qord import Daemon

NOBODY = 65534


def as_nobody(action) -> dict:
    """Runs ``action()`` in a child with uid and gid 65534; its result or its error."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report through the pipe, never return into pytest
        status = 0
        try:
            os.close(read)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            try:
                result = {"ok": action()}
            except qor.Error as error:
                result = {"error": type(error).__name__, "status": int(error.status),
                          "code": error.code.name if error.code else None,
                          "target": error.target.name if error.target else None,
                          "message": error.message}
            os.write(write, json.dumps(result).encode())
        except BaseException:  # noqa: BLE001
            status = 1
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and data
    return json.loads(data)


@pytest.fixture
def shared_daemon():
    if os.geteuid() != 0:
        pytest.skip("needs root to run a child as another uid")
    # pytest's own temporary root is private to its user: nobody could not
    # reach a socket below it.
    directory = Path(tempfile.mkdtemp(prefix="qor-python-"))
    os.chmod(directory, 0o755)
    daemon = Daemon(directory)
    yield daemon
    daemon.stop()
    shutil.rmtree(directory, ignore_errors=True)


def test_another_account_may_read_but_not_operate(shared_daemon):
    address = shared_daemon.address

    def read_state():
        with qor.connect(address) as conn:
            return conn.instance("network/web:default").state.name

    def enable():
        with qor.connect(address) as conn:
            conn.instance("network/web:staging").enable()

    def write():
        with qor.connect(address) as conn:
            conn.service("network/web").write_property("httpd/port", 1)

    assert as_nobody(read_state) == {"ok": "ONLINE"}
    refused = as_nobody(enable)
    assert refused["error"] == "Denied" and refused["code"] == "DENIED"
    assert refused["status"] == qor.Status.SERVER_OBJECT
    assert "lacks the operate right" in refused["message"]
    assert "uid 65534" in refused["message"]
    assert as_nobody(write)["error"] == "Denied"
    with qor.connect(address) as conn:  # nothing changed
        assert conn.instance("network/web:staging").state is qor.State.DISABLED
        assert conn.service("network/web").read_property("httpd/port").value == 80
