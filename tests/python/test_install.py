"""`import qor` after the install step, with nothing else pointing at the tree."""

from __future__ import annotations

import os
import subprocess
import sys

from qord import BUILD


def test_the_installed_package_finds_the_installed_library(tmp_path, daemon):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    (site,) = (prefix / "lib").glob("python3*/dist-packages")
    env = {k: v for k, v in os.environ.items() if k not in ("QOR_CLIENT_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(site)
    probe = ("import qor, qor._ffi as f; print(f.library_path());"
             f"c = qor.connect({daemon.address!r}); print(c.instance('network/web:default').state)")
    done = subprocess.run([sys.executable, "-c", probe], env=env, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    library, state = done.stdout.split()
    assert library.startswith(str(prefix)) and state == "online"


def test_a_wheel_builds_from_the_sources(tmp_path):
    import shutil
    import zipfile

    from qord import ROOT

    source = tmp_path / "python"  # a copy: the build writes beside its sources
    shutil.copytree(ROOT / "bindings" / "python", source,
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py", "*.egg-info"))
    done = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel",
                           "--outdir", str(tmp_path / "dist"), str(source)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    (wheel,) = (tmp_path / "dist").glob("qor-*-py3-none-any.whl")
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"qor/__init__.py", "qor/py.typed", "qor/_ffi.py"} <= names
    assert "qor/_installed.py" not in names
