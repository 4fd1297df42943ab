"""The call shapes every stub has: status, outs, an error record, releases."""

from __future__ import annotations

from typing import Callable, List, Optional, Tuple

from . import _convert as cv
from ._ffi import ffi, lib

NULL = ffi.NULL
_new = ffi.new


def act(what: str, function, *args) -> None:
    """A method without result: raise when it fails."""
    error = _new("qor_QorError_t **")
    status = function(*args, error)
    if status:
        raise cv.failure(status, error, what)


def block(what: str, ctype: str, convert: Callable, release, function, *args) -> List:
    """A method or attribute that hands out a block of records."""
    out = _new(ctype + " **")
    count = _new("int *")
    error = _new("qor_QorError_t **")
    status = function(*args, out, count, error)
    if status:
        raise cv.failure(status, error, what)
    records, n = out[0], count[0]
    try:
        return [convert(records[k]) for k in range(n)]
    finally:
        release(records, n)


def record(what: str, ctype: str, convert: Callable, release, function, *args):
    """A method or attribute that hands out one record."""
    out = _new(ctype + " **")
    error = _new("qor_QorError_t **")
    status = function(*args, out, error)
    if status:
        raise cv.failure(status, error, what)
    try:
        return convert(out[0])
    finally:
        release(out[0])


def string(what: str, function, *args, with_error: bool = True) -> Optional[str]:
    """A method or attribute that hands out a string (None when the server had none)."""
    out = _new("char **")
    error = _new("qor_QorError_t **") if with_error else None
    status = function(*args, out, error) if with_error else function(*args, out)
    if status:
        raise cv.failure(status, error, what)
    try:
        return cv.optional_text(out[0])
    finally:
        lib.free(out[0])


def strings(what: str, function, *args) -> Tuple[str, ...]:
    """An attribute that hands out a vector of strings."""
    out = _new("char ***")
    count = _new("int *")
    error = _new("qor_QorError_t **")
    status = function(*args, out, count, error)
    if status:
        raise cv.failure(status, error, what)
    try:
        return cv.strings(out[0], count[0])
    finally:
        lib.string_array_free(out[0], count[0])


def scalar(what: str, ctype: str, function, *args):
    """An attribute that hands out a scalar (boolean or state)."""
    out = _new(ctype + " *")
    error = _new("qor_QorError_t **")
    status = function(*args, out, error)
    if status:
        raise cv.failure(status, error, what)
    return out[0]


class StringVector:
    """A temporary const char ** for arguments, kept alive while it is used."""

    def __init__(self, values) -> None:
        self.keep = [ffi.new("char[]", cv.encode(v)) for v in values]
        # Never null, also for no values: the stubs require a vector.
        self.vector = ffi.new("const char *[]", self.keep or 1)
        self.count = len(self.keep)
