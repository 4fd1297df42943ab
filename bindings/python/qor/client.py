"""Connections: addresses, lookups and listings."""

from __future__ import annotations

import atexit
import os
import re
import threading
import weakref
from typing import List, Optional, Sequence, Tuple, Union

from . import _convert as cv
from ._ffi import ffi, lib
from .errors import ConnectionLost, Invalid, Status
from .objects import Instance, Master, Service, _Handle

NULL = ffi.NULL
SYSTEM_SOCKET = "/run/qor/qord.sock"
# What no service or instance name holds: spaces and control characters.
_UNFIT = re.compile(r"[\x00-\x20\x7f]")


def default_socket() -> Optional[str]:
    """The local daemon's socket: the system one for root, else the user's.

    ``$XDG_RUNTIME_DIR/qor/qord.sock`` for a user (None when the runtime
    directory is unset or relative), ``/run/qor/qord.sock`` for root.
    """
    if os.geteuid() == 0:
        return SYSTEM_SOCKET
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    return os.path.join(runtime, "qor", "qord.sock") if runtime.startswith("/") else None


def split_fmri(text: str) -> Tuple[str, Optional[str]]:
    """("service", "instance" or None) of an FMRI, with or without "qor:/"."""
    rest = text[5:] if text.startswith("qor:/") else text
    service, colon, instance = rest.partition(":")
    if (not service or service[0] == "/" or _UNFIT.search(rest) or ":" in instance
            or (colon and not instance)):
        raise Invalid(
            Status.CLIENT_MISMATCH,
            f"invalid service or instance {text!r} (expected qor:/SERVICE or qor:/SERVICE:INSTANCE)",
        )
    return service, instance if colon else None


def check_address(address: str) -> None:
    """Raise Invalid with the runtime's reason when ``address`` is malformed."""
    why = ffi.new("char[256]")
    if lib.zc_address_check(cv.encode(address), why, 256) != 0:
        raise Invalid(Status.CLIENT_MISMATCH, f"bad address {address!r}: {cv.text(why)}")


def _open(address: str, timeout: Optional[float]):
    conn = ffi.new("zc_conn_t **")
    ms = 0 if timeout is None else max(1, int(timeout * 1000))
    status = lib.zc_connect_timeout(cv.encode(address), ms, conn)
    if status:
        errno = ffi.errno
        reason = os.strerror(errno) if errno else cv.text(lib.zc_strerror(status))
        raise ConnectionLost(status, f"cannot connect to {address}: {reason}")
    return conn[0]


def connect(address: Optional[str] = None, *, timeout: Optional[float] = None) -> "Connection":
    """Opens a connection to a daemon; use it as a context manager.

    The address is ``address`` when given, else ``$QOR_ADDRESS``, else the
    local daemon's default socket (:func:`default_socket`), as ``qoradm``
    chooses. Addresses are ``unix:PATH`` or ``ssh://[USER@]HOST[:PORT][/SOCKET]``.
    ``timeout`` (seconds) bounds every call; the runtime's default is 30 s.
    Raises :class:`Invalid` for a malformed address and
    :class:`ConnectionLost` when nothing answers.
    """
    chosen = address or os.environ.get("QOR_ADDRESS") or None
    if chosen:
        check_address(chosen)
        return Connection(_open(chosen, timeout), chosen)
    socket = default_socket()
    if socket is None:
        raise ConnectionLost(
            Status.CLIENT_CONNERR,
            "no address: pass one, set QOR_ADDRESS, or set XDG_RUNTIME_DIR for the local daemon",
        )
    return Connection(_open("unix:" + socket, timeout), "unix:" + socket)


# Connections still open when the interpreter exits are closed first, so
# that the runtime's delivery thread calls no Python code during shutdown.
_open_connections: "weakref.WeakSet[Connection]" = weakref.WeakSet()


@atexit.register
def _close_open_connections() -> None:
    for connection in list(_open_connections):
        connection.close()


class Connection:
    """A connection to one daemon. Closing it releases every handle opened on it.

    Calls may be made on several threads at once. Handles and subscriptions
    belong to their connection and are released when it closes (or earlier,
    with their own ``close()``).
    """

    def __init__(self, conn, address: str) -> None:
        _open_connections.add(self)
        self._conn = conn
        self.address = address
        self._lock = threading.Lock()
        self._objects: "weakref.WeakSet[_Handle]" = weakref.WeakSet()
        self._master: Optional[Master] = None

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<qor.Connection {self.address}{' closed' if self._conn is None else ''}>"

    @property
    def closed(self) -> bool:
        return self._conn is None

    def close(self) -> None:
        """Ends the subscriptions, releases the handles and closes the connection."""
        with self._lock:
            conn, self._conn = self._conn, None
            objects = list(self._objects)
        if conn is None:
            return
        # Subscriptions first: they unsubscribe through their own handles.
        for obj in sorted(objects, key=lambda o: o._close_order):
            obj.close()
        lib.zc_close(conn)

    def _c(self):
        conn = self._conn
        if conn is None:
            raise ConnectionLost(Status.CLIENT_CONNERR, "the connection is closed")
        return conn

    def _adopt(self, obj: "_Handle") -> None:
        with self._lock:
            if self._conn is None:
                obj.close()
                raise ConnectionLost(Status.CLIENT_CONNERR, "the connection is closed")
            self._objects.add(obj)

    # ---- lookups -------------------------------------------------------------

    def _lookup(self, cls, function, what: str, pairs: Sequence[str], strict: bool):
        handle = ffi.new("zc_instance_t **")
        args = [ffi.new("char[]", cv.encode(p)) for p in pairs]
        status = function(self._c(), bool(strict), handle, len(pairs) // 2, *args)
        if status:
            raise cv.failure(status, None, what)
        obj = cls(self, ffi.gc(handle[0], lib.zc_instance_rele), what)
        self._adopt(obj)
        return obj

    def service(self, name: str, *, strict: bool = False) -> "Service":
        """The service ``name`` ("network/web" or "qor:/network/web")."""
        service, instance = split_fmri(name)
        if instance is not None:
            raise Invalid(Status.CLIENT_MISMATCH, f"{name!r} names an instance, not a service")
        return self._lookup(
            Service, lib.qor_Service__zav_lookup, "qor:/" + service, ("service", service), strict
        )

    def instance(self, fmri: str, name: Optional[str] = None, *, strict: bool = False) -> "Instance":
        """The instance ``fmri`` ("network/web:default"), or ``name`` of the service ``fmri``."""
        service, instance = split_fmri(fmri if name is None else f"{fmri}:{name}")
        if instance is None:
            raise Invalid(Status.CLIENT_MISMATCH, f"{fmri!r} names a service, not an instance")
        return self._lookup(
            Instance,
            lib.qor_Instance__zav_lookup,
            f"qor:/{service}:{instance}",
            ("service", service, "instance", instance),
            strict,
        )

    def lookup(self, fmri: str, *, strict: bool = False) -> Union["Service", "Instance"]:
        """The service or instance an FMRI names."""
        _, instance = split_fmri(fmri)
        return self.service(fmri, strict=strict) if instance is None else self.instance(fmri, strict=strict)

    @property
    def master(self) -> "Master":
        """The master object (looked up once per connection)."""
        master = self._master
        if master is None or master._handle is None:
            master = self._master = self._lookup(
                Master, lib.qor_Master__zav_lookup, "master object", (), False
            )
        return master

    # ---- listings ------------------------------------------------------------

    def _list(self, function, pairs: Sequence[str], regex: bool, strict: bool) -> List[str]:
        names = ffi.new("evx_name_t ***")
        count = ffi.new("int *")
        args = [ffi.new("char[]", cv.encode(p)) for p in pairs]
        scheme = lib.NS_REGEX if regex else lib.NS_GLOB
        status = function(self._c(), bool(strict), scheme, names, count, len(pairs) // 2, *args)
        if status:
            raise cv.failure(status, None, "list")
        vector, n = names[0], count[0]
        try:
            return sorted(cv.fmri_of_name(vector[k]) for k in range(n))
        finally:
            lib.zc_names_free(vector, n)

    @staticmethod
    def _pattern(pattern: Optional[str], regex: bool) -> Tuple[str, Optional[str]]:
        text = pattern or ""
        if text.startswith("qor:/"):
            text = text[5:]
        service, colon, instance = text.partition(":")
        if (colon and not instance) or (not regex and not (_is_glob(service) and _is_glob(instance))):
            raise Invalid(Status.CLIENT_MISMATCH, f"invalid pattern {pattern!r}")
        return service, instance if colon else None

    def list_services(
        self, pattern: Optional[str] = None, *, regex: bool = False, strict: bool = False
    ) -> List[str]:
        """FMRIs of the services matching ``pattern`` (glob, or ``regex``), sorted."""
        service, instance = self._pattern(pattern, regex)
        if instance is not None:
            raise Invalid(Status.CLIENT_MISMATCH, f"{pattern!r} is an instance pattern")
        pairs = ("service", service) if service else ()
        return self._list(lib.qor_Service__zav_list, pairs, regex, strict)

    def list_instances(
        self, pattern: Optional[str] = None, *, regex: bool = False, strict: bool = False
    ) -> List[str]:
        """FMRIs of the instances matching ``pattern``, sorted.

        ``"network/*"`` matches every instance of those services,
        ``"network/*:default"`` only the instances called default; no pattern
        lists every instance. Values match whole, as globs or (``regex``)
        regular expressions.
        """
        service, instance = self._pattern(pattern, regex)
        pairs: Tuple[str, ...] = ("service", service) if service else ()
        if instance is not None:
            pairs = ("service", service or (".*" if regex else "*"), "instance", instance)
        return self._list(lib.qor_Instance__zav_list, pairs, regex, strict)

    def select(self, *patterns: str, regex: bool = False) -> List["Instance"]:
        """Handles of the instances the FMRIs and patterns name, in order, once each."""
        seen, found = set(), []
        for pattern in patterns:
            literal = not regex and not any(c in pattern for c in "*?[")
            fmris = [pattern] if literal else self.list_instances(pattern, regex=regex)
            for fmri in fmris:
                inst = self.instance(fmri)
                if inst.label not in seen:
                    seen.add(inst.label)
                    found.append(inst)
        return found


def _is_glob(pattern: str) -> bool:
    """False for unbalanced brackets, which would otherwise match literally."""
    at = 0
    while at < len(pattern):
        c = pattern[at]
        if c == "\\":
            at += 2
            continue
        if c == "]":
            return False
        if c == "[":
            end = at + 1
            if end < len(pattern) and pattern[end] in "!^":
                end += 1
            if end < len(pattern) and pattern[end] == "]":
                end += 1  # a leading ] is literal
            end = pattern.find("]", end)
            if end < 0:
                return False
            at = end
        at += 1
    return True
