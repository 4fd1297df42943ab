"""Lookups, listings, attributes and every method against a real qord."""

from __future__ import annotations

import datetime as dt
import os

import pytest

import qor


def test_lookups_by_fmri_and_by_parts(conn):
    web = conn.instance("qor:/network/web:default")
    assert isinstance(web, qor.Instance) and web.fmri == "qor:/network/web:default"
    assert conn.instance("network/web", "default").instance == "default"
    assert isinstance(conn.lookup("network/web"), qor.Service)
    assert isinstance(conn.lookup("network/web:staging"), qor.Instance)
    assert conn.service("network/web").instance("staging").fmri == "qor:/network/web:staging"
    with pytest.raises(qor.NotFound) as missing:
        conn.instance("network/web:nosuch")
    assert missing.value.status is qor.Status.SERVER_NOTFOUND
    for bad in ("", "qor:/", "network/web:", "a b", "network/web:x:y", "/abs"):
        with pytest.raises(qor.Invalid):
            conn.lookup(bad)


@pytest.mark.parametrize(
    "pattern, regex, expected",
    [
        ("network/web:*", False, ["qor:/network/web:default", "qor:/network/web:staging"]),
        ("network/web", False, ["qor:/network/web:default", "qor:/network/web:staging"]),
        ("*:staging", False, ["qor:/network/web:staging"]),
        ("network/w.b:def.*", True, ["qor:/network/web:default"]),
        ("nothing/*", False, []),
    ],
)
def test_instance_listings(conn, pattern, regex, expected):
    assert conn.list_instances(pattern, regex=regex) == expected


def test_service_listings_and_master_lists(conn):
    services = conn.list_services()
    assert "qor:/network/web" in services and services == sorted(services)
    assert conn.list_services("network/we?") == ["qor:/network/web"]
    every = conn.list_instances()
    infos = conn.master.instances
    assert sorted(i.fmri for i in infos) == every
    assert all(isinstance(i.state, qor.State) and i.state_time.tzinfo for i in infos)
    web = next(s for s in conn.master.services if s.fmri == "qor:/network/web")
    assert web.instances == ("default", "staging")
    assert [i.label for i in conn.select("network/web:*", "network/web:default")] == [
        "qor:/network/web:default", "qor:/network/web:staging"]
    with pytest.raises(qor.Invalid):
        conn.list_instances("network/[web")


def test_attributes_are_typed(conn):
    web = conn.instance("network/web:default")
    assert (web.service, web.instance) == ("network/web", "default") and web.scope
    assert web.state is qor.State.ONLINE and web.enabled is True
    ex = web.ex_state
    assert ex.state is qor.State.ONLINE and ex.next_state is qor.State.NONE
    assert isinstance(ex.state_time, dt.datetime) and ex.state_time.tzinfo is dt.timezone.utc
    assert web.restarter == "qor:/system/restarter:default"
    assert "running" in web.snapshots
    deps = conn.service("network/web").dependencies + web.dependencies
    assert any(d.grouping is qor.DepGrouping.REQUIRE_ALL for d in deps)
    assert all(isinstance(d.restart_on, qor.DepRestart) and isinstance(d.targets, tuple) for d in deps)
    svc = conn.service("network/web")
    assert {g.name for g in svc.pgs} >= {"httpd"}
    assert all(isinstance(m, qor.Manpage) for m in svc.manpages)
    assert all(isinstance(d, qor.Doclink) for d in svc.doclinks)
    assert all(isinstance(d.modified, dt.datetime) for d in svc.decorations)
    assert svc.instances == ("default", "staging")


def test_properties_typed_written_decorated_and_reverted(conn):
    web = conn.service("network/web")
    port = web.read_property("httpd/port")
    assert port.type is qor.PropertyType.COUNT and port.value == 80
    web.write_property("httpd/port", 8080)  # keeps its type
    assert web.read_property("httpd/port").typed_values == (8080,)
    layers = [d.layer for d in web.read_property_decorations("httpd/port")]
    assert layers == ["manifest", "admin"]
    web.delete_property_cust("httpd/port")
    assert web.read_property("httpd/port").value == 80
    when = dt.datetime(2026, 1, 2, 3, 4, 5, 250000, tzinfo=dt.timezone.utc)
    web.create_pg("extra", "application")
    web.write_properties([
        qor.PropChange("extra/on", qor.PropertyType.BOOLEAN, (True,)),
        qor.PropChange("extra/at", "time", (when,)),
        qor.PropChange("extra/blob", qor.PropertyType.OPAQUE, (b"\x00\xff",)),
        qor.PropChange("extra/names", qor.PropertyType.ASTRING, ("a", "b")),
    ])
    got = {p.name: p for p in web.read_properties(["extra"])}
    assert got["extra/on"].value is True and got["extra/at"].value == when
    assert got["extra/blob"].value == b"\x00\xff" and got["extra/names"].values == ("a", "b")
    assert {p.name for p in web.read_properties()} >= {"httpd/port", "extra/on"}
    assert web.read_pg_decorations("extra")
    web.delete_property("extra/names")
    with pytest.raises(qor.NotFound):
        web.read_property("extra/names")
    web.delete_pg("extra")
    web.write_property("httpd/port", 9090)
    web.delete_pg_cust("httpd")
    assert web.read_property("httpd/port").value == 80
    web.write_property("httpd/port", 9091)
    web.delete_cust()
    assert web.read_property("httpd/port").value == 80


def test_server_refusal_carries_the_error_record(conn):
    web = conn.service("network/web")
    with pytest.raises(qor.Invalid) as refused:
        web.write_property("httpd/port", "eighty")
    error = refused.value
    assert error.status is qor.Status.SERVER_OBJECT
    assert (error.code, error.target, error.aux) == (
        qor.ErrorCode.BADVALUE, qor.ErrorTarget.VALUE, "eighty")
    assert "not a valid count" in error.message and "httpd/port" in str(error)
    with pytest.raises(qor.Error) as state:
        conn.instance("network/web:staging").restart()
    assert state.value.code is qor.ErrorCode.BADSTATE


def test_instance_actions(conn):
    web = conn.instance("network/web:staging")
    assert web.state is qor.State.DISABLED
    web.enable(temporary=True)
    assert web.state is qor.State.ONLINE and web.ex_state.enabled_temporarily
    web.restart()
    web.refresh()
    web.disable()
    assert web.state is qor.State.DISABLED and not web.enabled
    web.enable()
    web.maintain(immediate=True)
    assert web.state is qor.State.MAINT
    web.clear()
    assert web.state is qor.State.ONLINE
    log = web.get_log_info(max_size=64)
    assert isinstance(log.contents, bytes) and 0 < len(log.contents) <= 64 and log.size >= 64
    assert {g.name for g in web.read_snapshot_pgs()} == {g.name for g in web.read_snapshot_pgs("running")}
    (port,) = [p for p in web.read_snapshot_properties(["httpd"]) if p.name == "httpd/port"]
    assert web.read_snapshot_property("httpd/port", "running") == port


def test_names_descriptions_and_templates(conn):
    web = conn.service("network/web")
    assert web.get_common_name("C") == "Web server"
    assert web.get_description("C")
    (httpd,) = [g for g in web.get_pg_templates("C") if g.pg_name == "httpd"]
    assert httpd.required is True
    props = web.get_prop_templates("httpd", httpd.pg_type, locale="de")
    port = next(p for p in props if p.prop_name == "port")
    assert port.prop_type is qor.PropertyType.COUNT and port.name == "Port"
    assert port.visibility is qor.PropertyVisibility.READWRITE


def test_delete_an_instance(conn):
    staging = conn.instance("network/web:staging")
    staging.delete()
    assert conn.service("network/web").instances == ("default",)


def test_closing_releases_and_refuses_further_use(daemon):
    conn = qor.connect(daemon.address)
    web = conn.instance("network/web:default")
    conn.close()
    with pytest.raises(qor.ConnectionLost):
        web.state
    with pytest.raises(qor.ConnectionLost):
        conn.instance("network/web:default")
    conn.close()  # twice is harmless


def test_a_lost_daemon_is_connection_lost(daemon):
    with qor.connect(daemon.address, timeout=5) as conn:
        web = conn.instance("network/web:default")
        daemon.stop()
        with pytest.raises(qor.ConnectionLost) as lost:
            web.state
        assert lost.value.status is qor.Status.CLIENT_CONNERR


def test_address_rules(daemon, monkeypatch, tmp_path):
    monkeypatch.setenv("QOR_ADDRESS", daemon.address)
    with qor.connect() as conn:
        assert conn.address == daemon.address
    monkeypatch.delenv("QOR_ADDRESS")
    # A user's default socket is $XDG_RUNTIME_DIR/qor/qord.sock.
    runtime = tmp_path / "runtime"
    (runtime / "qor").mkdir(parents=True)
    os.symlink(daemon.socket, runtime / "qor" / "qord.sock")
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    with qor.connect() as conn:
        assert conn.address == f"unix:{runtime}/qor/qord.sock"
        assert conn.instance("network/web:default").state is qor.State.ONLINE
    monkeypatch.setenv("XDG_RUNTIME_DIR", "relative")
    with pytest.raises(qor.ConnectionLost):
        qor.connect()
    with pytest.raises(qor.Invalid) as bad:
        qor.connect("tcp://host")
    assert "bad address" in str(bad.value)
    with pytest.raises(qor.ConnectionLost) as nobody:
        qor.connect(f"unix:{tmp_path}/none.sock")
    assert "cannot connect" in str(nobody.value)


def test_threads_share_a_connection(conn):
    from concurrent.futures import ThreadPoolExecutor

    def work(k):
        with conn.instance("network/web:default") as web:
            return [web.state for _ in range(20)] + [len(conn.master.instances) > 0]

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(16)))
    assert all(r[:-1] == [qor.State.ONLINE] * 20 and r[-1] for r in results)
