"""ansible-playbook against several hosts, each with its own qord."""

from __future__ import annotations

import os
import shutil

import pytest

from fleet import PLAY_ENVIRONMENT, QORD, ROOT, SSHD, Fleet
from qord import BUILD

os.environ.setdefault("QOR_CLIENT_LIBRARY", str(QORD.parents[1] / "src" / "libqor_client.so.1"))
import sys  # noqa: E402

sys.path.insert(0, str(ROOT / "bindings" / "python"))
import qor  # noqa: E402

MANIFEST = """\
bundle = "site"
[[service]]
name = "application/cache"
[[service.pg]]
name = "config"
type = "application"
[[service.pg.property]]
name = "size"
type = "count"
values = ["64"]
[[service.instance]]
name = "default"
enabled = true
"""

SITE = """\
- hosts: qor
  gather_facts: false
""" + PLAY_ENVIRONMENT + """\
  tasks:
    - local.qor.manifest:
        src: "{{ manifest }}"
    - local.qor.service:
        name: network/web:staging
        state: started
    - local.qor.service:
        name: "network/ntp*"
        enabled: true
        temporary: true
    - local.qor.service:
        name: application/database:main
        state: cleared
    - local.qor.property:
        name: network/web
        property: httpd/port
        value: 8080
    - local.qor.property:
        name: network/web
        property: httpd/document_root
        state: reverted
    - local.qor.facts:
        properties: [network/web]
        details: true
    - when: not ansible_check_mode
      ansible.builtin.assert:
        that:
          - ansible_facts.qor.instances['qor:/network/web:staging'].state == 'online'
          - ansible_facts.qor.instances['qor:/network/ntp:default'].enabled
          - ansible_facts.qor.services['qor:/application/cache'] == ['default']
          - ansible_facts.qor.properties['qor:/network/web']['httpd/port']['values'] == ['8080']
"""


@pytest.fixture(scope="module")
def fleet():
    if shutil.which("ansible-playbook") is None or not QORD.exists():
        pytest.skip("needs ansible-playbook (ansible-core) and a built qord")
    ssh = 1 if os.path.exists(SSHD) and shutil.which("ssh") else 0
    started = Fleet(local=3, ssh=ssh)
    yield started
    started.stop()


def changed_per_host(report):
    return {host: stats["changed"] for host, stats in report["stats"].items()}


def failures(report):
    return {host: stats["failures"] + stats["unreachable"] for host, stats in report["stats"].items()}


def looks_untouched(fleet) -> bool:
    for daemon in fleet.daemons.values():
        with qor.connect(daemon.address) as conn:
            if conn.instance("network/web:staging").state is not qor.State.DISABLED:
                return False
            if conn.service("network/web").read_property("httpd/port").value != 80:
                return False
            if conn.list_services("application/cache"):
                return False
    return True


def test_check_mode_then_a_change_then_nothing_more(fleet):
    manifest = fleet.write("site.toml", MANIFEST)
    site = fleet.write("site.yml", SITE)
    hosts = set(fleet.daemons)
    assert any(h.startswith("ssh") for h in hosts), "no sshd here: the ssh host is missing"
    extra = ["-e", f"manifest={manifest}"]

    # Check mode with diff: reports changes (the assertion task is skipped: facts of a
    # check run show the state before), changes nothing.
    checked = fleet.play(site, *extra, "--check", "--diff", "--skip-tags", "never")
    assert checked["rc"] in (0, 2), checked
    assert set(changed_per_host(checked)) == hosts
    assert all(n >= 4 for n in changed_per_host(checked).values()), checked["stats"]
    assert looks_untouched(fleet)

    first = fleet.play(site, *extra)
    assert first["rc"] == 0 and not any(failures(first).values()), first
    assert all(n >= 5 for n in changed_per_host(first).values()), first["stats"]

    second = fleet.play(site, *extra)
    assert second["rc"] == 0, second
    assert changed_per_host(second) == {h: 0 for h in hosts}


FAILING = """\
- hosts: qor
  gather_facts: false
""" + PLAY_ENVIRONMENT + """\
  tasks:
"""

# (module, arguments, error code, text of the message), per account.
CASES = {
    "nobody": [
        ("service", {"name": "network/web:default", "state": "stopped"}, "DENIED",
         "lacks the operate right"),
        ("property", {"name": "network/web", "property": "httpd/port", "value": 1}, "DENIED",
         "lacks the modify right"),
    ],
    "root": [
        ("property", {"name": "network/web", "property": "httpd/port", "value": "eighty",
                      "type": "count"}, "BADVALUE", "not a valid count"),
        ("service", {"name": "network/web:nosuch", "state": "started"}, None, "no such object"),
    ],
}


def others_can_reach(path: Path) -> bool:
    """Can an account other than ours enter every folder down to `path`?"""
    return all(os.stat(p).st_mode & 0o001 for p in [path, *path.parents])


@pytest.mark.parametrize("account", CASES)
def test_failures_carry_the_servers_reason(fleet, account):
    if account == "nobody" and not (others_can_reach(ROOT) and others_can_reach(BUILD)):
        pytest.skip("the checkout or its build is in a folder other accounts cannot enter: "
                    "nobody cannot run the collection or the tools from there")
    tasks = ""
    for module, arguments, _, _ in CASES[account]:
        tasks += f"    - local.qor.{module}:\n" + "".join(
            f"        {k}: {v!r}\n" for k, v in arguments.items()) + "      ignore_errors: true\n"
    play = fleet.write(f"fail-{account}.yml", FAILING + tasks)
    report = fleet.play(play, as_nobody=account == "nobody", limit="local0")
    results = [t["hosts"]["local0"] for p in report["plays"] for t in p["tasks"]]
    assert len(results) == len(CASES[account]), report
    for (_, _, error_code, text), result in zip(CASES[account], results):
        assert result["failed"] and text in result["msg"], result
        assert result.get("error_code") == error_code, result
        if account == "nobody":
            assert "uid 65534" in result["msg"] and result["status"] == "SERVER_OBJECT"
