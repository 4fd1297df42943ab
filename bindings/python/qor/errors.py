"""Exceptions: every failed call raises a qor.Error carrying its status."""

from __future__ import annotations

import enum
from typing import Optional

from .records import ErrorCode, ErrorTarget


class Status(enum.IntEnum):
    """Status of a call, as the client runtime and the library return it."""

    OK = 0
    SERVER_OBJECT = 1
    SERVER_NOMEM = 2
    SERVER_NOTFOUND = 3
    SERVER_PRIV = 4
    SERVER_SYSTEM = 5
    SERVER_EXISTS = 6
    SERVER_MISMATCH = 7
    SERVER_ILLEGAL = 8
    CLIENT_NOMEM = 1024
    CLIENT_NOTFOUND = 1025
    CLIENT_SYSTEM = 1026
    CLIENT_MISMATCH = 1027
    CLIENT_CONNERR = 1028


class Error(Exception):
    """A call failed.

    ``status`` is the call's :class:`Status`. When the server refused with an
    error record (``Status.SERVER_OBJECT``), ``code``, ``target``, ``aux``
    and ``message`` hold its fields; otherwise ``code`` and ``target`` are
    None and ``message`` is the runtime's text for the status. ``what`` names
    the object and operation that failed.
    """

    def __init__(
        self,
        status: Status,
        message: Optional[str] = None,
        *,
        code: Optional[ErrorCode] = None,
        target: Optional[ErrorTarget] = None,
        aux: Optional[str] = None,
        what: Optional[str] = None,
    ) -> None:
        self.status = Status(status) if status in Status._value2member_map_ else status
        self.code = code
        self.target = target
        self.aux = aux
        self.message = message
        self.what = what
        super().__init__(str(self))

    def __str__(self) -> str:
        text = f"{self.what}: " if self.what else ""
        text += self.message or "failed"
        if self.code is not None:
            detail = f"{self.code.name}, target {self.target.name if self.target else 'NONE'}"
            if self.aux:
                detail += f", {self.aux}"
            text += f" [{detail}]"
        else:
            name = self.status.name if isinstance(self.status, Status) else str(self.status)
            text += f" [{name}]"
        return text


class Denied(Error):
    """The server refused: the account lacks the right (or may not see the object)."""


class NotFound(Error):
    """No such object, property, property group or snapshot."""


class Invalid(Error):
    """A value, name, pattern or request the server or the library cannot accept."""


class ConnectionLost(Error):
    """The connection is closed or broken, or the daemon cannot be reached."""


_BY_CODE = {
    ErrorCode.DENIED: Denied,
    ErrorCode.NOTFOUND: NotFound,
    ErrorCode.BADVALUE: Invalid,
    ErrorCode.INVALID: Invalid,
}

_BY_STATUS = {
    Status.SERVER_PRIV: Denied,
    Status.SERVER_NOTFOUND: NotFound,
    Status.CLIENT_NOTFOUND: NotFound,
    Status.SERVER_MISMATCH: Invalid,
    Status.SERVER_ILLEGAL: Invalid,
    Status.CLIENT_MISMATCH: Invalid,
    Status.CLIENT_CONNERR: ConnectionLost,
}


def error_class(status: int, code: Optional[ErrorCode] = None) -> type:
    """The exception class for a status and, for a server refusal, its error code."""
    if code is not None:
        return _BY_CODE.get(code, Error)
    return _BY_STATUS.get(status, Error)
