# What importing a manifest would change: the manifest's settings compared
# with the manifest layer the daemon holds, read back through the qor package.
from __future__ import annotations

from ansible_collections.local.qor.plugins.module_utils.qor_common import qor

INT64_MAX = 2**63 - 1


def differences(conn, manifest: dict) -> list:
    """Lines naming what an import of ``manifest`` would add or update; empty when nothing."""
    found = []
    for service in manifest.get("service", []):
        fmri = "qor:/" + service["name"]
        try:
            entity = conn.service(service["name"])
        except qor.NotFound:
            found.append(f"{fmri}: added")
            found += [f"{fmri}:{i['name']}: added" for i in service.get("instance", [])]
            continue
        with entity:
            found += [f"{fmri}: {why}" for why in _entity(entity, service)]
        for instance in service.get("instance", []):
            name = f"{fmri}:{instance['name']}"
            try:
                inst = conn.instance(name)
            except qor.NotFound:
                found.append(f"{name}: added")
                continue
            with inst:
                found += [f"{name}: {why}" for why in _entity(inst, instance)]
    return found


def _entity(entity, table: dict) -> list:
    why = []
    for key, read in (("common_name", entity.get_common_name),
                      ("description", entity.get_description)):
        for locale, text in table.get(key, {}).items():
            if read(locale) != text:
                why.append(f"{key} ({locale}) differs")
    if "dependency" in table:
        want = sorted((d["name"], d.get("grouping", "REQUIRE_ALL").upper(),
                       d.get("restart_on", "NONE").upper(), tuple(d.get("targets", [])))
                      for d in table["dependency"])
        have = sorted((d.name, d.grouping.name, d.restart_on.name, d.targets)
                      for d in entity.dependencies)
        if want != have:
            why.append("dependencies differ")
    if "manpage" in table:
        want = sorted((m["title"], m["section"], m.get("path")) for m in table["manpage"])
        if want != sorted((m.title, m.section, m.path) for m in entity.manpages):
            why.append("manual pages differ")
    if "doclink" in table:
        want = sorted((d["name"], d["uri"]) for d in table["doclink"])
        if want != sorted((d.name, d.uri) for d in entity.doclinks):
            why.append("documentation links differ")
    if "pg" in table:
        why += _groups(entity, table["pg"])
    if "template" in table:
        why += _templates(entity, table["template"])
    return why


def _groups(entity, groups: list) -> list:
    why = []
    have = {g.name: g for g in entity.pgs}
    for pg in groups:
        group = have.get(pg["name"])
        if group is None or group.type != pg.get("type", "application") or (
                group.flags != pg.get("flags", 0) & 0xFFFFFFFF):
            why.append(f"property group {pg['name']} differs")
            continue
        for prop in pg.get("property", []):
            name = f"{pg['name']}/{prop['name']}"
            try:
                layers = entity.read_property_decorations(name)
            except qor.NotFound:
                why.append(f"{name} added")
                continue
            manifest = next((d for d in layers if d.layer == "manifest"), None)
            if manifest is None or (manifest.type or "").upper() != prop["type"].upper() or (
                    tuple(manifest.values or ()) != tuple(prop.get("values", []))):
                why.append(f"{name} differs")
    return why


def _templates(entity, templates: list) -> list:
    why = []
    have = {t.pg_name: t for t in entity.get_pg_templates("C")}
    for template in templates:
        pg_type = template.get("pg_type", "application")
        current = have.get(template["pg"])
        if current is None or current.pg_type != pg_type or (
                current.required != template.get("required", False)):
            why.append(f"template {template['pg']} differs")
            continue
        props = {p.prop_name: p for p in entity.get_prop_templates(template["pg"], pg_type, "C")}
        for prop in template.get("property", []):
            p = props.get(prop["name"])
            want = (prop["type"].upper(), prop.get("required", False), prop.get("units"),
                    prop.get("visibility", "READWRITE").upper(), prop.get("cardinality_min", 0),
                    prop.get("cardinality_max", INT64_MAX))
            if p is None or want != (p.prop_type.name, p.required, p.units, p.visibility.name,
                                     p.cardinality_min, p.cardinality_max):
                why.append(f"template {template['pg']}/{prop['name']} differs")
    return why
