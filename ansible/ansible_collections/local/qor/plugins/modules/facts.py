#!/usr/bin/python
# Gathers the instances, states and properties of a qor service manager as facts.
from __future__ import annotations

DOCUMENTATION = r"""
module: facts
short_description: Gather qor instances, their states and properties as facts
description:
  - Sets C(ansible_facts.qor) with every service and instance (state and the time it was
    entered), optionally the full state of each instance and the properties of chosen services
    and instances. Changes nothing.
version_added: "1.0.0"
options:
  pattern:
    description: Only the instances and services matching this glob (C(network/*), C(*:default)).
    type: str
  details:
    description: Also read each instance's enabled flag, next state and auxiliary state (a call per instance).
    type: bool
    default: false
  properties:
    description: Services and instances whose properties to gather.
    type: list
    elements: str
    default: []
extends_documentation_fragment:
  - local.qor.connection
author:
  - qor maintainers
"""

EXAMPLES = r"""
- name: Gather the states
  local.qor.facts:
    properties: [network/web]

- name: Show what is not online
  ansible.builtin.debug:
    msg: "{{ ansible_facts.qor.instances | dict2items | rejectattr('value.state', 'eq', 'online') | map(attribute='key') }}"
"""

RETURN = r"""
ansible_facts:
  description: The facts, under C(qor).
  returned: always
  type: dict
  contains:
    qor:
      description: C(instances) (FMRI to C(state), C(state_time) and with C(details) C(enabled),
        C(next_state), C(aux_state)), C(services) (FMRI to its instance names) and C(properties)
        (FMRI to property name to C(type) and C(values)).
      type: dict
"""

import fnmatch

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.local.qor.plugins.module_utils.qor_common import CONNECTION_ARGS, run


def matcher(pattern):
    if not pattern:
        return lambda fmri: True
    text = pattern[5:] if pattern.startswith("qor:/") else pattern
    service_glob, colon, instance_glob = text.partition(":")

    def matches(fmri):
        service, _, instance = fmri[5:].partition(":")
        if not fnmatch.fnmatchcase(service, service_glob or "*"):
            return False
        return not colon or not instance or fnmatch.fnmatchcase(instance, instance_glob)

    return matches


def main():
    module = AnsibleModule(
        argument_spec=dict(
            pattern=dict(type="str"),
            details=dict(type="bool", default=False),
            properties=dict(type="list", elements="str", default=[]),
            **CONNECTION_ARGS,
        ),
        supports_check_mode=True,
    )
    p = module.params
    wanted = matcher(p["pattern"])

    def body(conn):
        instances = {}
        for info in conn.master.instances:
            if wanted(info.fmri):
                instances[info.fmri] = dict(state=str(info.state),
                                            state_time=info.state_time.isoformat())
        if p["details"]:
            for fmri, entry in instances.items():
                with conn.instance(fmri) as inst:
                    ex = inst.ex_state
                    entry.update(enabled=inst.enabled, next_state=str(ex.next_state),
                                 aux_state=ex.aux_state)
        services = {s.fmri: list(s.instances) for s in conn.master.services if wanted(s.fmri)}
        properties = {}
        for name in p["properties"]:
            with conn.lookup(name) as entity:
                properties[entity.label] = {
                    prop.name: dict(type=str(prop.type), values=list(prop.values))
                    for prop in entity.read_properties()}
        return dict(changed=False, ansible_facts=dict(
            qor=dict(instances=instances, services=services, properties=properties)))

    run(module, body)


if __name__ == "__main__":
    main()
