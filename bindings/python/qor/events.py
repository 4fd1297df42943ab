"""Subscriptions to the master object's events, read blocking or with ``async for``.

The client runtime delivers events on its own delivery thread; the callback
converts each record, releases it and queues the event. A blocking reader
waits on a condition; an asyncio reader waits on a future that the delivery
thread completes through the loop's ``call_soon_threadsafe`` (the loop's own
wake-up pipe), so no thread is started per subscription.
"""

from __future__ import annotations

import asyncio
import collections
import fnmatch
import threading
import time
from typing import Deque, List, Optional, Sequence, Tuple

from . import _convert as cv
from . import records as t
from ._ffi import ffi, lib
from .errors import Error, Invalid, Status

_KINDS = {
    "statechange": (
        lib.qor_Master_subscribe_statechange,
        lib.qor_Master_unsubscribe_statechange,
    ),
    "additions": (lib.qor_Master_subscribe_additions, lib.qor_Master_unsubscribe_additions),
    "removals": (lib.qor_Master_subscribe_removals, lib.qor_Master_unsubscribe_removals),
}

# Arguments the runtime may still hold because unsubscribing failed: kept
# alive so that a late callback never meets a released one.
_orphans: List[object] = []


def _deliver(arg, record, time, convert, release) -> None:
    try:
        subscription = ffi.from_handle(arg)
        try:
            event = convert(record, time)
        except Exception as error:  # noqa: BLE001 - handed to the reader instead
            subscription._fail(error)
        else:
            subscription._put(event)
    finally:
        release(record)


@ffi.callback("void(zc_instance_t *, qor_StateChange_t *, struct timespec, void *)")
def _on_statechange(handle, record, time, arg):
    _deliver(arg, record, time, cv.state_change, lib.qor_StateChange_free)


@ffi.callback("void(zc_instance_t *, qor_Addition_t *, struct timespec, void *)")
def _on_additions(handle, record, time, arg):
    _deliver(arg, record, time, cv.addition, lib.qor_Addition_free)


@ffi.callback("void(zc_instance_t *, qor_Removal_t *, struct timespec, void *)")
def _on_removals(handle, record, time, arg):
    _deliver(arg, record, time, cv.removal, lib.qor_Removal_free)


_CALLBACKS = {"statechange": _on_statechange, "additions": _on_additions, "removals": _on_removals}


class Subscription:
    """Events of the master object, in the order they arrive.

    Read them with ``for event in subscription`` (blocks), ``get(timeout)``,
    or ``async for event in subscription`` inside asyncio. Iteration ends
    when the subscription is closed. Use it as a context manager (``with``
    or ``async with``) so that it ends deterministically; closing the
    connection ends it too. A reader that waits asks the daemon every
    ``liveness`` seconds (None: never) whether it is still there and raises
    :class:`qor.ConnectionLost` when it is gone. Events are :class:`qor.StateChange`,
    :class:`qor.Addition` and :class:`qor.Removal` records, each with the
    time the server sent it.
    """

    _close_order = 0  # before the handles of the connection

    def __init__(self, connection, events: Sequence[str], *, pattern: Optional[str] = None,
                 liveness: Optional[float] = 5.0):
        from .objects import Master

        unknown = [e for e in events if e not in _KINDS]
        if unknown:
            raise Invalid(Status.CLIENT_NOTFOUND, f"no such event: {', '.join(unknown)}")
        self.events = tuple(dict.fromkeys(events))
        self._filter = _compile(pattern)
        self._queue: Deque[t.Event] = collections.deque()
        self._ready = threading.Condition()
        self._waiters: List[Tuple[asyncio.AbstractEventLoop, asyncio.Future]] = []
        self._error: Optional[BaseException] = None
        self._closed = False
        self._connection = connection
        self._liveness = liveness
        self._arg = ffi.new_handle(self)
        self._active: List[str] = []
        # A handle of its own: one subscription per event and handle.
        self._master = connection._lookup(
            Master, lib.qor_Master__zav_lookup, "master object", (), False
        )
        try:
            for name in self.events:
                status = _KINDS[name][0](self._master._h, _CALLBACKS[name], self._arg)
                if status:
                    raise cv.failure(status, None, f"subscribe to {name}")
                self._active.append(name)
        except BaseException:
            self.close()
            raise
        connection._adopt(self)

    # ---- delivery thread side -------------------------------------------------

    def _put(self, event: t.Event) -> None:
        if self._filter is not None and not self._filter(event.fmri):
            return
        with self._ready:
            self._queue.append(event)
            self._ready.notify_all()
            waiters, self._waiters = self._waiters, []
        _wake(waiters)

    def _fail(self, error: BaseException) -> None:
        with self._ready:
            self._error = error
            self._ready.notify_all()
            waiters, self._waiters = self._waiters, []
        _wake(waiters)

    # ---- reader side -------------------------------------------------------------

    def _take(self) -> Optional[t.Event]:
        """The next event, or None; raises a conversion error once. Holds the lock."""
        if self._error is not None:
            error, self._error = self._error, None
            raise Error(Status.CLIENT_NOMEM, f"an event could not be converted: {error}") from error
        return self._queue.popleft() if self._queue else None

    def _waiting(self) -> bool:
        return not (self._queue or self._error is not None or self._closed)

    def _probe(self) -> None:
        """Raises ConnectionLost when the daemon no longer answers (the runtime does not say)."""
        handle = ffi.new("zc_instance_t **")
        status = lib.qor_Master__zav_lookup(self._connection._c(), False, handle, 0)
        if status:
            raise cv.failure(status, None, "events")
        lib.zc_instance_rele(handle[0])

    def get(self, timeout: Optional[float] = None) -> Optional[t.Event]:
        """The next event; None after ``timeout`` seconds or once closed.

        While it waits it asks the daemon every ``liveness`` seconds whether
        it is still there, and raises ConnectionLost when it is not.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            wait = left if self._liveness is None else (
                self._liveness if left is None else min(left, self._liveness))
            with self._ready:
                self._ready.wait_for(lambda: not self._waiting(), wait)
                if not self._waiting():
                    return self._take()
            if deadline is not None and time.monotonic() >= deadline:
                return None
            self._probe()

    def __iter__(self):
        return self

    def __next__(self) -> t.Event:
        event = self.get()
        if event is None:
            raise StopIteration
        return event

    def __aiter__(self):
        return self

    async def __anext__(self) -> t.Event:
        loop = asyncio.get_running_loop()
        while True:
            with self._ready:
                event = self._take()
                if event is not None:
                    return event
                if self._closed:
                    raise StopAsyncIteration
                future = loop.create_future()
                self._waiters.append((loop, future))
            try:
                await asyncio.wait_for(asyncio.shield(future), self._liveness)
            except asyncio.TimeoutError:
                with self._ready:
                    if (loop, future) in self._waiters:
                        self._waiters.remove((loop, future))
                self._probe()  # one short call on the loop's thread

    async def next(self, timeout: Optional[float] = None) -> Optional[t.Event]:
        """The next event in asyncio; None after ``timeout`` seconds or once closed."""
        try:
            return await asyncio.wait_for(self.__anext__(), timeout)
        except (asyncio.TimeoutError, StopAsyncIteration):
            return None

    # ---- lifetime ----------------------------------------------------------------

    def close(self) -> None:
        """Ends the subscription; iterations end once the queued events are read."""
        with self._ready:
            if self._closed:
                return
            self._closed = True
        for name in reversed(self._active):
            arg = ffi.new("void **")
            handle = self._master._handle
            if handle is None or _KINDS[name][1](handle, arg) != Status.OK:
                _orphans.append(self._arg)
        self._active.clear()
        self._master.close()
        with self._ready:
            self._ready.notify_all()
            waiters, self._waiters = self._waiters, []
        _wake(waiters)

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    async def __aenter__(self) -> "Subscription":
        return self

    async def __aexit__(self, *exc) -> None:
        self.close()


def _wake(waiters) -> None:
    for loop, future in waiters:
        try:
            loop.call_soon_threadsafe(_resolve, future)
        except RuntimeError:  # the loop is closed: nobody waits any more
            pass


def _resolve(future: asyncio.Future) -> None:
    if not future.done():
        future.set_result(None)


def _compile(pattern: Optional[str]):
    """A test of FMRIs against a glob over services and, after ':', instances."""
    if not pattern:
        return None
    text = pattern[5:] if pattern.startswith("qor:/") else pattern
    service_glob, colon, instance_glob = text.partition(":")

    def matches(fmri: str) -> bool:
        rest = fmri[5:] if fmri.startswith("qor:/") else fmri
        service, has_instance, instance = rest.partition(":")
        if not fnmatch.fnmatchcase(service, service_glob or "*"):
            return False
        return not colon or (bool(has_instance) and fnmatch.fnmatchcase(instance, instance_glob))

    return matches
