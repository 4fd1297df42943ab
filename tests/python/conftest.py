"""Fixtures: a real qord on a socket in a temporary directory, per test.

The build tree is $QOR_BUILD_DIR (default build/debug of this checkout);
the package is imported from bindings/python and loads that tree's
libqor_client (QOR_CLIENT_LIBRARY), so the suite tests what was just built.
"""

from __future__ import annotations

import os
import sys

import pytest

from qord import BUILD, QORD, ROOT, Daemon

os.environ.setdefault("QOR_CLIENT_LIBRARY", str(BUILD / "src" / "libqor_client.so.1"))
sys.path.insert(0, str(ROOT / "bindings" / "python"))


@pytest.fixture
def daemon(tmp_path):
    if not QORD.exists():
        pytest.skip(f"no qord at {QORD}: build the tree first")
    started = Daemon(tmp_path)
    yield started
    started.stop()


@pytest.fixture
def conn(daemon):
    import qor

    with qor.connect(daemon.address, timeout=10) as connection:
        yield connection
