#!/usr/bin/python
# Sets, reverts or deletes a property of a qor service or instance.
from __future__ import annotations

DOCUMENTATION = r"""
module: property
short_description: Set or revert a property of a qor service or instance
description:
  - Sets the administrator's value of a property (typed), reverts the administrator's
    customisation so the manifest's value shows again, or deletes the property.
  - Changes only what differs; supports check mode and diff mode (the values before and after).
version_added: "1.0.0"
options:
  name:
    description: The service or instance (C(network/web), C(qor:/network/web:default)).
    type: str
    required: true
    aliases: [fmri]
  property:
    description: The property, C(group/property).
    type: str
    required: true
  value:
    description:
      - The value, or a list of values, for C(state=present). Booleans, numbers and text are
        written in the form of the property's type.
    type: raw
  type:
    description:
      - The property's type (C(boolean), C(count), C(integer), C(time), C(astring), C(ustring),
        C(opaque), C(uri), C(fmri), C(host), C(hostname), C(net_address), C(net_address_v4),
        C(net_address_v6)).
      - Default the type the property has, and for a new one the type the values suggest.
    type: str
  state:
    description:
      - C(present) sets the value; C(reverted) removes the administrator's customisation;
        C(absent) deletes the property.
    type: str
    choices: [present, reverted, absent]
    default: present
extends_documentation_fragment:
  - local.qor.connection
author:
  - qor maintainers
"""

EXAMPLES = r"""
- name: The web server listens on 8080
  local.qor.property:
    name: network/web
    property: httpd/port
    value: 8080

- name: Back to the manifest's port
  local.qor.property:
    name: network/web
    property: httpd/port
    state: reverted
"""

RETURN = r"""
property:
  description: The property afterwards (its type and values as text), or null when absent.
  returned: always
  type: dict
  sample: {"name": "httpd/port", "type": "count", "values": ["8080"]}
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.local.qor.plugins.module_utils.qor_common import (
    CONNECTION_ARGS,
    qor,
    run,
)


def shown(prop):
    return None if prop is None else dict(name=prop.name, type=str(prop.type), values=list(prop.values))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type="str", required=True, aliases=["fmri"]),
            property=dict(type="str", required=True),
            value=dict(type="raw"),
            type=dict(type="str"),
            state=dict(type="str", choices=["present", "reverted", "absent"], default="present"),
            **CONNECTION_ARGS,
        ),
        required_if=[("state", "present", ("value",))],
        supports_check_mode=True,
    )
    p = module.params
    name = p["property"]

    def body(conn):
        entity = conn.lookup(p["name"])
        try:
            current = entity.read_property(name)
        except qor.NotFound:
            current = None
        after = current
        if p["state"] == "present":
            values = p["value"] if isinstance(p["value"], list) else [p["value"]]
            try:
                kind = qor.PropertyType.parse(p["type"]) if p["type"] else (
                    current.type if current else qor.infer_type(values))
                texts = tuple(qor.value_to_text(kind, v) for v in values)
            except (TypeError, ValueError) as error:
                module.fail_json(msg=f"{entity.label}: {name}: {error}")
            changed = current is None or current.type is not kind or current.values != texts
            if changed and not module.check_mode:
                entity.write_property(name, list(texts), kind)
                after = entity.read_property(name)
            elif changed:
                after = qor.Property(name, kind, texts)
        elif p["state"] == "reverted":
            layers = [] if current is None else [
                d.layer for d in entity.read_property_decorations(name)]
            changed = "admin" in layers
            if changed and not module.check_mode:
                entity.delete_property_cust(name)
                try:
                    after = entity.read_property(name)
                except qor.NotFound:  # it had no value below the administrator's
                    after = None
        else:
            changed = current is not None
            if changed and not module.check_mode:
                entity.delete_property(name)
            after = None
        return dict(changed=changed, property=shown(after),
                    diff=dict(before=shown(current) or {}, after=shown(after) or {}))

    run(module, body)


if __name__ == "__main__":
    main()
