#!/usr/bin/python
# Imports a manifest into a qor service manager when it would change something.
from __future__ import annotations

DOCUMENTATION = r"""
module: manifest
short_description: Import a qor manifest on the managed host
description:
  - Imports the manifest C(src) (TOML, on the managed host) into the daemon with
    C(qord import) in one transaction. New services and instances are added, existing ones
    updated in the manifest layer only (administrators' customisations and states stay).
  - Before importing, the manifest's settings are compared with what the daemon holds in its
    manifest layer (services and instances, property groups and properties,
    names, descriptions, dependencies, manual pages, documentation links, templates); when
    nothing differs nothing is imported and the task reports no change. An instance's
    C(enabled), C(degraded) and C(log) are set when it is added and not compared afterwards.
  - Check mode reports what an import would add or update; diff mode lists it.
version_added: "1.0.0"
options:
  src:
    description: The manifest file on the managed host.
    type: path
    required: true
  qord:
    description: The C(qord) program that sends the manifest (default C(qord) on the C(PATH)).
    type: str
    default: qord
extends_documentation_fragment:
  - local.qor.connection
author:
  - qor maintainers
"""

EXAMPLES = r"""
- name: Site services
  local.qor.manifest:
    src: /etc/qor/site.toml
"""

RETURN = r"""
changes:
  description: What the import added or updated (or, unchanged, would have), one line each.
  returned: always
  type: list
  elements: str
  sample: ["qor:/application/cache: added", "qor:/network/web: httpd/port differs"]
added:
  description: How many services and instances the import added.
  returned: when imported
  type: int
updated:
  description: How many it updated.
  returned: when imported
  type: int
"""

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.local.qor.plugins.module_utils.qor_common import CONNECTION_ARGS, run
from ansible_collections.local.qor.plugins.module_utils.qor_manifest import differences

try:
    import tomllib
except ImportError:  # Python before 3.11: every run imports
    tomllib = None

SUMMARY = re.compile(r"imported, (\d+) added, (\d+) updated(?:, \d+ unchanged)?\s*$")


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type="path", required=True),
            qord=dict(type="str", default="qord"),
            **CONNECTION_ARGS,
        ),
        supports_check_mode=True,
    )
    p = module.params

    def body(conn):
        try:
            with open(p["src"], "rb") as source:
                text = source.read()
        except OSError as error:
            module.fail_json(msg=f"{p['src']}: {error.strerror}")
        if tomllib is None:
            module.warn("no tomllib here (Python 3.11 or later): importing without comparing")
            changes = ["(not compared)"]
        else:
            try:
                manifest = tomllib.loads(text.decode("utf-8"))
            except (UnicodeDecodeError, tomllib.TOMLDecodeError) as error:
                module.fail_json(msg=f"{p['src']}: {error}")
            changes = differences(conn, manifest)
        result = dict(changed=bool(changes), changes=changes,
                      diff=dict(before="", after="".join(c + "\n" for c in changes)))
        if not changes or module.check_mode:
            return result
        argv = [p["qord"], "import", p["src"]]
        if p["address"] or conn.address:
            argv += ["--connect", p["address"] or conn.address]
        rc, out, err = module.run_command(argv)
        if rc != 0:
            module.fail_json(msg=err.strip() or out.strip() or f"qord import exited {rc}", rc=rc,
                             stdout=out, stderr=err, **result)
        summary = SUMMARY.search(out)
        added, updated = (int(summary.group(1)), int(summary.group(2))) if summary else (0, 0)
        result.update(changed=added + updated > 0, added=added, updated=updated,
                      changes=[line for line in out.splitlines() if not SUMMARY.search(line)])
        return result

    run(module, body)


if __name__ == "__main__":
    main()
