"""Events: blocking iteration, asyncio without a thread per subscription, filters."""

from __future__ import annotations

import asyncio
import threading

import pytest

import qor


def test_blocking_subscription_receives_state_changes_in_order(conn):
    web = conn.instance("network/web:default")
    with conn.master.subscribe("statechange") as events:
        web.disable()
        web.enable()
        first, second = events.get(5), events.get(5)
    assert (first.fmri, first.state, second.state) == (
        "qor:/network/web:default", qor.State.DISABLED, qor.State.ONLINE)
    assert first.time.tzinfo is not None and first.reason
    assert events.get(0) is None and list(events) == []  # closed: iteration ends


def test_additions_and_removals(conn):
    with conn.master.subscribe("additions", "removals") as events:
        conn.instance("network/web:staging").delete()
        removal = events.get(5)
    assert isinstance(removal, qor.Removal) and removal.fmri == "qor:/network/web:staging"


def test_pattern_keeps_only_matching_objects(conn):
    with conn.master.subscribe(pattern="network/web:staging") as events:
        conn.instance("network/web:default").restart()
        conn.instance("network/web:staging").enable()
        event = events.get(5)
    assert event.fmri == "qor:/network/web:staging"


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
        async with conn.master.subscribe("statechange") as events:
            web.disable()
            web.enable()
            seen = []
            async for event in events:
                seen.append(event.state)
                if len(seen) == 2:
                    break
            assert await events.next(0.05) is None
        return threads, seen

    threads, seen = asyncio.run(asyncio.wait_for(main(), 10))
    assert seen == [qor.State.DISABLED, qor.State.ONLINE]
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
