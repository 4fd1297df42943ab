#!/usr/bin/python
# Brings instances of the qor service manager into a state.
from __future__ import annotations

DOCUMENTATION = r"""
module: service
short_description: Start, stop, restart, refresh, maintain or clear qor instances
description:
  - Brings the instances that C(name) selects into the wanted C(state) and C(enabled) setting,
    acting only where they differ, so that a second run changes nothing.
  - C(restarted) and C(refreshed) act on every run.
  - Supports check mode (reports what would change) and diff mode (state and enabled before and after).
version_added: "1.0.0"
options:
  name:
    description:
      - An instance (C(network/web:default) or C(qor:/network/web:default)), a service (all its
        instances), or a glob pattern (C(network/*), C(*:default)).
      - A pattern that matches nothing changes nothing; a name that does not exist fails.
    type: str
    required: true
    aliases: [fmri]
  state:
    description:
      - C(started) enables a disabled instance and clears one in maintenance;
        C(stopped) disables it; C(restarted) and C(refreshed) restart or refresh it;
        C(maintenance) puts it into maintenance; C(cleared) clears maintenance or degraded.
    type: str
    choices: [started, stopped, restarted, refreshed, maintenance, cleared]
  enabled:
    description: Whether the instance is enabled (with C(temporary), only until the system restarts).
    type: bool
  temporary:
    description: Enable, disable or maintain only until the system restarts.
    type: bool
    default: false
  immediate:
    description: With C(state=maintenance), at once rather than after an orderly stop.
    type: bool
    default: false
extends_documentation_fragment:
  - local.qor.connection
author:
  - qor maintainers
"""

EXAMPLES = r"""
- name: The web server runs
  local.qor.service:
    name: network/web:default
    state: started

- name: Every staging instance is off until the next boot
  local.qor.service:
    name: "*:staging"
    enabled: false
    temporary: true

- name: Restart the database
  local.qor.service:
    name: application/database:main
    state: restarted
"""

RETURN = r"""
instances:
  description: Each selected instance with what was done and its state afterwards.
  returned: always
  type: list
  elements: dict
  sample: [{"fmri": "qor:/network/web:default", "actions": ["enable"], "state": "online", "enabled": true}]
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.local.qor.plugins.module_utils.qor_common import (
    CONNECTION_ARGS,
    error_fields,
    qor,
    run,
)


def plan(inst, state, enabled, temporary):
    """The actions that bring one instance where it should be, in order."""
    ex = inst.ex_state
    current = ex.state
    actions = []
    was_enabled = effective = inst.enabled
    if enabled is not None:
        # A lasting setting also replaces a temporary override that contradicts it.
        differs = effective != enabled if temporary else (
            ex.enabled != enabled or (ex.enabled_temporarily and effective != enabled))
        if differs:
            actions.append("enable" if enabled else "disable")
            effective = enabled
    if state == "started":
        if current is qor.State.MAINT:
            actions.append("clear")
        if not effective:
            actions.append("enable")
    elif state == "stopped" and effective and current is not qor.State.DISABLED:
        actions.append("disable")
    elif state == "restarted":
        actions.append("restart")
    elif state == "refreshed":
        actions.append("refresh")
    elif state == "maintenance" and current is not qor.State.MAINT:
        actions.append("maintain")
    elif state == "cleared" and current in (qor.State.MAINT, qor.State.DEGRADED):
        actions.append("clear")
    return actions, dict(state=str(current), enabled=was_enabled)


def perform(inst, action, temporary, immediate):
    if action == "enable":
        inst.enable(temporary=temporary)
    elif action == "disable":
        inst.disable(temporary=temporary)
    elif action == "maintain":
        inst.maintain(immediate=immediate, temporary=temporary)
    else:
        getattr(inst, action)()


def selected(conn, name):
    if any(c in name for c in "*?["):
        return conn.select(name)
    service, instance = qor.split_fmri(name)
    if instance is None:
        return [conn.instance(service, i) for i in conn.service(service).instances]
    return [conn.instance(name)]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type="str", required=True, aliases=["fmri"]),
            state=dict(type="str", choices=["started", "stopped", "restarted", "refreshed",
                                            "maintenance", "cleared"]),
            enabled=dict(type="bool"),
            temporary=dict(type="bool", default=False),
            immediate=dict(type="bool", default=False),
            **CONNECTION_ARGS,
        ),
        required_one_of=[("state", "enabled")],
        supports_check_mode=True,
    )
    p = module.params
    if p["state"] in ("started", "stopped") and p["enabled"] is not None and (
            p["enabled"] != (p["state"] == "started")):
        module.fail_json(msg=f"state={p['state']} contradicts enabled={p['enabled']}")

    def body(conn):
        report, before, after, failures = [], {}, {}, []
        for inst in selected(conn, p["name"]):
            fmri = inst.label
            actions, was = plan(inst, p["state"], p["enabled"], p["temporary"])
            before[fmri] = was
            entry = dict(fmri=fmri, actions=actions)
            if not module.check_mode:
                try:
                    for action in actions:
                        perform(inst, action, p["temporary"], p["immediate"])
                except qor.Error as error:
                    entry.update(error_fields(error), msg=str(error))
                    failures.append(entry)
                now = inst.ex_state
                entry.update(state=str(now.state), enabled=inst.enabled)
                after[fmri] = dict(state=entry["state"], enabled=entry["enabled"])
            else:
                after[fmri] = dict(was, actions=actions) if actions else was
            report.append(entry)
            inst.close()
        changed = any(e["actions"] for e in report)
        result = dict(changed=changed, instances=report, diff=dict(before=before, after=after))
        if failures:
            first = failures[0]
            module.fail_json(msg=first["msg"] if len(failures) == 1 else
                             f"{len(failures)} of {len(report)} failed: {first['msg']}",
                             **{k: first[k] for k in ("status", "status_code", "error_code",
                                                      "target", "aux", "server_message")},
                             **result)
        return result

    run(module, body)


if __name__ == "__main__":
    main()
