"""Events: blocking iteration, asyncio without a thread per subscription, filters."""

from __future__ import annotations

import asyncio
import subprocess
import threading

import pytest

import qor
from qord import QORD


def test_blocking_subscription_receives_state_changes(conn):
    web = conn.instance("network/web:default")
    with conn.master.subscribe("statechange") as events:
        web.disable()
        web.enable()
        received = [events.get(5), events.get(5)]
    # The runtime may deliver on several threads: the events' own times order them.
    first, second = sorted(received, key=lambda e: e.state_time)
    assert (first.fmri, first.state, second.state) == (
        "qor:/network/web:default", qor.State.DISABLED, qor.State.ONLINE)
    assert first.time.tzinfo is not None and first.reason
    assert events.get(0) is None and list(events) == []  # closed: iteration ends


MANIFEST = """\
bundle = "site"
[[service]]
name = "application/cache"
[[service.instance]]
name = "default"
"""


def test_additions_and_removals(conn, daemon, tmp_path):
    (tmp_path / "site.toml").write_text(MANIFEST)
    with conn.master.subscribe("additions", "removals") as events:
        subprocess.run([str(QORD), "import", str(tmp_path / "site.toml"), "--connect",
                        daemon.address], check=True, capture_output=True)
        added = sorted([events.get(5), events.get(5)], key=lambda e: e.fmri)
        conn.instance("network/web:staging").delete()
        removal = events.get(5)
    service, instance = added
    assert (service.fmri, service.service.instances, service.instance) == (
        "qor:/application/cache", ("default",), None)
    assert instance.fmri == "qor:/application/cache:default"
    assert instance.instance.fmri == instance.fmri and instance.service is None
    assert isinstance(instance.instance.state, qor.State)
    assert isinstance(removal, qor.Removal) and removal.fmri == "qor:/network/web:staging"


def test_pattern_keeps_only_matching_objects(conn):
    with conn.master.subscribe(pattern="network/web:staging") as events:
        conn.instance("network/web:default").restart()
        conn.instance("network/web:staging").enable()
        event = events.get(5)
    assert event.fmri == "qor:/network/web:staging"


def test_get_waits_no_longer_than_asked(conn):
    import time

    with conn.master.subscribe(liveness=30) as events:
        start = time.monotonic()
        assert events.get(0) is None and events.get(0.05) is None
        assert time.monotonic() - start < 5


def test_two_subscriptions_to_one_event_both_receive(conn):
    with conn.master.subscribe() as a, conn.master.subscribe() as b:
        conn.instance("network/web:default").restart()
        assert a.get(5).fmri == b.get(5).fmri == "qor:/network/web:default"


def test_unknown_event_is_refused(conn):
    with pytest.raises(qor.Invalid):
        conn.master.subscribe("nosuch")


def test_async_for_in_asyncio_starts_no_thread(conn):
    web = conn.instance("network/web:default")

    async def main():
        threads = threading.active_count()
        # No liveness checks: only the delivery thread's wake-up can end the wait.
        async with conn.master.subscribe("statechange", liveness=None) as events:
            web.disable()
            web.enable()
            seen = []
            async for event in events:
                seen.append(event)
                if len(seen) == 2:
                    break
            assert await events.next(0.05) is None
        return threads, seen

    threads, seen = asyncio.run(asyncio.wait_for(main(), 10))
    assert [e.state for e in sorted(seen, key=lambda e: e.state_time)] == [
        qor.State.DISABLED, qor.State.ONLINE]
    assert threading.active_count() == threads


def test_closing_the_connection_ends_subscriptions(daemon):
    conn = qor.connect(daemon.address)
    events = conn.master.subscribe()
    conn.close()
    assert events.get(1) is None


def test_async_iteration_ends_when_closed_from_another_thread(conn):
    async def main():
        events = conn.master.subscribe()
        threading.Timer(0.1, events.close).start()
        return [e async for e in events]

    assert asyncio.run(asyncio.wait_for(main(), 10)) == []


def test_readers_learn_that_the_daemon_is_gone(daemon):
    with qor.connect(daemon.address, timeout=5) as conn:
        events = conn.master.subscribe(liveness=0.1)
        late = conn.master.subscribe(liveness=0.1)
        daemon.stop()
        with pytest.raises(qor.ConnectionLost):
            for _ in events:
                pass

        async def main():
            async for _ in late:
                pass

        with pytest.raises(qor.ConnectionLost):
            asyncio.run(asyncio.wait_for(main(), 10))
