"""What the library hands out is released, also when a call or a conversion fails."""

from __future__ import annotations

import ctypes
import ctypes.util

import pytest

import qor


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use() -> int:
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.mallinfo2.restype = _Mallinfo2
    return libc.mallinfo2().uordblks


def growth(action, rounds: int = 1000) -> int:
    for _ in range(200):  # warm up caches and free lists
        action()
    before = heap_in_use()
    for _ in range(rounds):
        action()
    return heap_in_use() - before


def refused_write(web):
    with pytest.raises(qor.Invalid):
        web.write_property("httpd/port", "eighty", type="count")


def test_refusals_and_results_do_not_grow_the_heap(conn):
    web = conn.service("network/web")
    inst = conn.instance("network/web:default")
    for action in (lambda: refused_write(web), lambda: inst.ex_state,
                   lambda: web.read_properties(), lambda: conn.master.instances):
        assert growth(action) < 32 * 1024


def test_a_conversion_that_raises_still_releases(conn, monkeypatch):
    import qor._convert as cv

    def broken(record):
        raise ValueError("planted")

    monkeypatch.setattr(cv, "property_", broken)
    web = conn.service("network/web")

    def read():
        with pytest.raises(ValueError):
            web.read_properties()

    assert growth(read) < 32 * 1024
