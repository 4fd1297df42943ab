// Property groups and properties in their layers: the manifest's, with the
// administrator's on top; reading the effective view, writing, deleting and
// reverting customisations.
#include "repository_internal.hpp"

namespace qormgr {

namespace {

// Hides a manifest property behind a deleted entry in the administrator's layer.
void mask_admin_property(Database &db, std::int64_t id, const std::string &pg,
                         const std::string &name, const std::string &type, Timestamp now) {
  // The entry keeps the property's type but holds no values; masked = 1 is what sets it apart from
  // a property written with an empty list.
  Statement(db,
            "INSERT OR REPLACE INTO props(entity_id, layer, pg, name, type, vals, masked, "
            "mod_sec, mod_nsec) VALUES (?, 'admin', ?, ?, ?, ?, 1, ?, ?)")
      .with(id, pg, name, type, encode_values({}), now.sec, now.nsec)
      .run();
}

ServiceError read_only_pg(const std::string &pg) {
  return ServiceError("READONLY", "PROPERTYGROUP", "property group \"" + pg + "\" is read-only",
                      pg);
}

// The result points into `templates`, so the caller must keep that vector alive while using it.
// Null means no template describes the property. Several templates may name the same group: the
// search goes on to the next when one lacks the property.
const PropTemplateSeed *find_prop_template(const std::vector<PgTemplateSeed> &templates,
                                           const std::string &pg, const std::string &name) {
  for (const auto &pg_template : templates) {
    if (pg_template.pg != pg) continue;
    for (const auto &prop : pg_template.properties)
      if (prop.name == name) return &prop;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, std::string> split_property_path(const std::string &path) {
  // Only the first slash splits: "start/exec" gives "start" and "exec", while "a/b/c" gives "a"
  // and "b/c", and each part must then pass the element name check.
  auto slash = path.find('/');
  if (slash == std::string::npos)
    throw ServiceError("INVALID", "PROPERTY",
                       "property name \"" + path + "\" must have the form group/property");
  auto pg = path.substr(0, slash);
  auto name = path.substr(slash + 1);
  if (!is_valid_element_name(pg))
    throw ServiceError("INVALID", "PROPERTYGROUP", "invalid property group name \"" + pg + "\"");
  if (!is_valid_element_name(name))
    throw ServiceError("INVALID", "PROPERTY", "invalid property name \"" + name + "\"");
  return {pg, name};
}

// Returns the entity's own rows from both layers, masked ones included, with nothing resolved. The
// layer comparison sorts as 0 or 1, so manifest rows come before the administrator's. There are
// two queries, so callers that go on to write run this inside their transaction.
Repository::Layers Repository::load_layers(std::int64_t id) {
  Layers layers;
  Statement pgs(db_,
                "SELECT layer, name, type, flags, masked, mod_sec, mod_nsec FROM pgs "
                "WHERE entity_id = ? ORDER BY layer = 'admin', rowid");
  pgs.with(id);
  while (pgs.step()) layers.pgs.push_back(pg_entry(pgs, 0));
  Statement props(db_,
                  "SELECT layer, pg, name, type, vals, masked, mod_sec, mod_nsec FROM props "
                  "WHERE entity_id = ? ORDER BY layer = 'admin', rowid");
  props.with(id);
  while (props.step()) layers.props.push_back(prop_entry(props, 0));
  return layers;
}

std::vector<PgView> Repository::pgs(const EntityKey &key) {
  return record(key).pgs();
}

// An instance reads what it runs with: its service's groups with its own on
// top (what a snapshot taken now would hold); a service reads its own.
std::vector<PropView> Repository::properties(const EntityKey &key,
                                             const std::optional<std::vector<std::string>> &pgs) {
  // The record stays in a local while its pointers are walked, and each property is copied out, so
  // the result does not depend on it.
  const auto found = record(key);
  std::vector<PropView> out;
  for (const auto *prop : found.properties(pgs)) out.push_back(*prop);
  return out;
}

PropView Repository::property(const EntityKey &key, const std::string &path) {
  split_property_path(path);  // a malformed path is refused before the lookup
  return record(key).property(path);
}

std::vector<DecorationView> Repository::entity_decorations(const EntityKey &key) {
  return record(key).entity_decorations();
}

std::vector<DecorationView> Repository::pg_decorations(const EntityKey &key,
                                                       const std::string &pg) {
  check_pg_name(pg);
  return record(key).pg_decorations(pg);
}

std::vector<DecorationView> Repository::property_decorations(const EntityKey &key,
                                                             const std::string &path) {
  split_property_path(path);
  return record(key).property_decorations(path);
}

void Repository::create_pg(const EntityKey &key, const std::string &name, const std::string &type,
                           unsigned flags) {
  check_pg_name(name);
  if (type.empty() || type.size() > 255 || !is_valid_element_name(type))
    throw ServiceError("INVALID", "PROPERTYGROUP", "invalid property group type \"" + type + "\"");
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  // Only a visible group is in the way. One hidden by a masked entry can be created again, and the
  // unmasked entry written next takes the place of the mask.
  if (layers.effective_pg(name))
    throw ServiceError("EXISTS", "PROPERTYGROUP", "property group \"" + name + "\" exists", name);
  put_admin_pg(id, name, type, flags, false);
  // Where the manifest's group was deleted, the new group starts empty: the
  // deleted properties stay hidden until the group's customisation is reverted.
  auto now = Timestamp::now();
  // If the manifest's "start" group has "exec" and "timeout", recreating "start" after its
  // deletion adds a masked entry for each, since the visible group would otherwise show them
  // again. For a group the manifest lacks, the loop does nothing.
  for (const auto &prop : layers.props)
    if (prop.layer == kManifestLayer && prop.pg == name)
      mask_admin_property(db_, id, name, prop.name, prop.type, now);
  txn.commit();
}

void Repository::delete_pg(const EntityKey &key, const std::string &name) {
  check_pg_name(name);
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  const auto *pg = layers.effective_pg(name);
  if (!pg) throw no_pg(name);
  if (pg->flags & kPgReadOnly) throw read_only_pg(name);
  // Taken from the effective entry, so a mask written below carries the type and flags the group
  // had when it was deleted.
  auto type = pg->type;
  auto flags = pg->flags;
  // Must come before the mask is written, because it removes the administrator's entry for this
  // group whether masked or not. For a group that exists only in the administrator's layer, this
  // is the whole deletion.
  drop_admin_pg(id, name);
  // A manifest group is hidden by a masked entry in the administrator's layer.
  if (layers.has(kManifestLayer, name)) put_admin_pg(id, name, type, flags, true);
  txn.commit();
}

void Repository::delete_pg_customisation(const EntityKey &key, const std::string &name) {
  check_pg_name(name);
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  // Looks at the raw layers, not the effective view, so a group hidden by a mask is still found
  // and can be brought back. A manifest group without customisations passes too, and nothing
  // changes.
  if (!layers.has(kManifestLayer, name) && !layers.has(kAdminLayer, name)) throw no_pg(name);
  drop_admin_pg(id, name);
  txn.commit();
}

// Writes nothing and throws at the first rule broken: the group must exist and be writable, the
// type must be a known one, each value must fit it, and then the property's template applies, if
// there is one.
void Repository::check_writable(const EntityKey &key, std::int64_t id, const Layers &layers,
                                const PropView &change) {
  (void)id;
  const auto *pg = layers.effective_pg(change.pg);
  if (!pg) throw no_pg(change.pg);
  if (pg->flags & kPgReadOnly) throw read_only_pg(change.pg);
  const auto path = change.pg + "/" + change.name;
  if (!is_property_type(change.type) || change.type == "UNKNOWN")
    throw ServiceError("INVALID", "PROPERTY", "property type " + change.type + " cannot be written",
                       path);
  for (const auto &value : change.values)
    if (auto problem = check_value(change.type, value))
      throw ServiceError("BADVALUE", "VALUE", *problem, value);
  // Held in a local because `rule` points into it.
  auto templates = this->templates(key);
  if (const auto *rule = find_prop_template(templates, change.pg, change.name)) {
    if (rule->visibility != "READWRITE")
      throw ServiceError("READONLY", "PROPERTY", "property \"" + path + "\" is read-only", path);
    if (rule->type != change.type)
      throw ServiceError("BADVALUE", "PROPERTY",
                         "must be of type " + rule->type + ", not " + change.type, path);
    // Both bounds are inclusive: with 1 to 3, no values or four are refused, one or three
    // accepted. Without a template, any number of values is accepted, even none.
    if (change.values.size() < rule->cardinality_min ||
        change.values.size() > rule->cardinality_max)
      throw ServiceError("BADVALUE", "VALUE",
                         "takes " + std::to_string(rule->cardinality_min) + " to " +
                             std::to_string(rule->cardinality_max) + " values, not " +
                             std::to_string(change.values.size()),
                         path);
  }
}

// All changes are written or none. Names are checked before the transaction opens; the checks that
// need stored data run inside it, and a throw there leaves the repository as it was.
void Repository::write_properties(const EntityKey &key, const std::vector<PropView> &changes) {
  for (const auto &change : changes) {
    check_pg_name(change.pg);
    if (!is_valid_element_name(change.name))
      throw ServiceError("INVALID", "PROPERTY", "invalid property name \"" + change.name + "\"");
  }
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  // An instance reads its service's groups as its own, so it may set their
  // properties too: a group it has no entry of begins in its administrative
  // layer (a failed check below rolls it back with the rest).
  if (key.is_instance()) {
    std::optional<Layers> service;
    for (const auto &change : changes) {
      // A group the instance deleted stays deleted (pg create brings it back).
      if (layers.has(kManifestLayer, change.pg) || layers.has(kAdminLayer, change.pg)) continue;
      // Loaded at most once, and only when a change names a group the instance has no entry for.
      if (!service) service = load_layers(entity_id({key.service, {}}));
      if (const auto *inherited = service->effective_pg(change.pg)) {
        // The service's flags are copied too, so a group that is read-only there is still refused
        // by check_writable below.
        put_admin_pg(id, inherited->name, inherited->type, inherited->flags, false);
        // Reloaded so that a second change to the same group finds the entry and skips this step,
        // and so that check_writable sees the group. `inherited` points into `service`, so
        // replacing `layers` does not disturb it.
        layers = load_layers(id);
      }
    }
  }
  // Runs after the groups are in place, since a group the instance only inherits would otherwise
  // be reported as missing.
  for (const auto &change : changes) check_writable(key, id, layers, change);
  auto now = Timestamp::now();
  // Written with masked = 0, so setting a property that had been deleted makes it visible again.
  for (const auto &change : changes)
    Statement(db_,
              "INSERT OR REPLACE INTO props(entity_id, layer, pg, name, type, vals, masked, "
              "mod_sec, mod_nsec) VALUES (?, 'admin', ?, ?, ?, ?, 0, ?, ?)")
        .with(id, change.pg, change.name, change.type, encode_values(change.values), now.sec,
              now.nsec)
        .run();
  txn.commit();
}

void Repository::delete_property(const EntityKey &key, const std::string &path) {
  const auto split = split_property_path(path);
  const std::string &pg = split.first, &name = split.second;
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  // Only the entity's own layers are consulted: an instance cannot delete a property from a group
  // it merely reads from its service.
  const auto *group = layers.effective_pg(pg);
  if (!group) throw no_pg(pg);
  const auto *prop = layers.effective_prop(pg, name);
  if (!prop) throw no_property(path);
  if (group->flags & kPgReadOnly) throw read_only_pg(pg);
  // The effective entry may be the administrator's override, which does not tell whether the
  // manifest has the property as well, so the raw entries are searched.
  bool in_manifest = std::any_of(layers.props.begin(), layers.props.end(), [&](const auto &entry) {
    return entry.layer == kManifestLayer && entry.pg == pg && entry.name == name;
  });
  // With 60 in the manifest and 90 set by the administrator, dropping the 90 would bring the 60
  // back, so a mask is written instead. A property the manifest lacks is gone once its own entry
  // is removed.
  if (in_manifest)
    mask_admin_property(db_, id, pg, name, prop->type, Timestamp::now());
  else
    drop_admin_property(id, pg, name);
  txn.commit();
}

// Touches only the group's entry, not its properties, and opens no transaction: callers run it
// inside theirs.
void Repository::put_admin_pg(std::int64_t id, const std::string &name, const std::string &type,
                              unsigned flags, bool masked) {
  auto now = Timestamp::now();
  Statement(db_,
            "INSERT OR REPLACE INTO pgs(entity_id, layer, name, type, flags, masked, mod_sec, "
            "mod_nsec) VALUES (?, 'admin', ?, ?, ?, ?, ?, ?)")
      .with(id, name, type, flags, masked, now.sec, now.nsec)
      .run();
}

// Removes the group's entry and its properties from the administrator's layer, masks included, so
// the manifest's group, if there is one, shows through as it was declared.
void Repository::drop_admin_pg(std::int64_t id, const std::string &name) {
  Statement(db_, "DELETE FROM props WHERE entity_id = ? AND layer = 'admin' AND pg = ?")
      .with(id, name)
      .run();
  Statement(db_, "DELETE FROM pgs WHERE entity_id = ? AND layer = 'admin' AND name = ?")
      .with(id, name)
      .run();
}

void Repository::drop_admin_property(std::int64_t id, const std::string &pg,
                                     const std::string &name) {
  Statement(db_,
            "DELETE FROM props WHERE entity_id = ? AND layer = 'admin' AND pg = ? AND name = ?")
      .with(id, pg, name)
      .run();
}

void Repository::delete_property_customisation(const EntityKey &key, const std::string &path) {
  const auto split = split_property_path(path);
  const std::string &pg = split.first, &name = split.second;
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  // Masked entries and either layer count, so a deleted manifest property can be restored here.
  // One the manifest lacks disappears altogether.
  bool known = std::any_of(layers.props.begin(), layers.props.end(),
                           [&](const auto &entry) { return entry.pg == pg && entry.name == name; });
  if (!known) throw no_property(path);
  drop_admin_property(id, pg, name);
  txn.commit();
}

// Having nothing to revert is not an error. Groups that exist only in the administrator's layer go
// as well, including those write_properties began for an instance, which then reads its service's
// values again.
void Repository::delete_customisations(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  Statement(db_, "DELETE FROM props WHERE entity_id = ? AND layer = 'admin'").with(id).run();
  Statement(db_, "DELETE FROM pgs WHERE entity_id = ? AND layer = 'admin'").with(id).run();
  txn.commit();
}

}  // namespace qormgr
