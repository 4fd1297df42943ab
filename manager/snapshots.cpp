// Snapshots: an instance's resolved configuration (its service's groups with
// its own on top) kept under a name, and reads from them.
#include "repository_internal.hpp"

namespace qormgr {

// Returns no groups when no record is loaded for the id.
std::vector<SnapshotGroup> Repository::resolved_groups(std::int64_t id) {
  // An instance's view: its service's groups with the instance's own on top,
  // property by property, as its record composes them.
  auto records = load_records(id);
  if (records.empty()) return {};
  return records.front().resolved_groups();
}

// Stores the composed groups themselves and not references to them, so later changes to the
// service or the instance do not show in the snapshot.
void Repository::take_snapshot(std::int64_t id, const std::string &name, Timestamp now) {
  Statement(
      db_, "INSERT OR REPLACE INTO snapshots(entity_id, name, taken_sec, data) VALUES (?, ?, ?, ?)")
      .with(id, name, now.sec, codec::encode(resolved_groups(id)))
      .run();
}

std::vector<std::string> Repository::snapshots(const EntityKey &key) {
  return record(key).snapshots();
}

// Without a name the "running" snapshot is read. A missing snapshot is a ServiceError, while
// stored data that does not decode is a RepositoryError. The id lookup and the read are separate
// queries, which is why the callers here open a read transaction around them.
std::vector<SnapshotGroup> Repository::snapshot_groups(const EntityKey &key,
                                                       const std::optional<std::string> &snap) {
  auto name = snap.value_or("running");
  Statement row(db_, "SELECT data FROM snapshots WHERE entity_id = ? AND name = ?");
  row.with(entity_id(key), name);
  if (!row.step()) throw ServiceError("NOTFOUND", "SNAPSHOT", "no snapshot \"" + name + "\"", name);
  return decode_stored<std::vector<SnapshotGroup>>(row.text(0));
}

std::vector<PgView> Repository::snapshot_pgs(const EntityKey &key,
                                             const std::optional<std::string> &snap) {
  // Not committed on purpose of reading alone: the destructor's rollback has no changes to lose.
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<PgView> out;
  for (const auto &group : snapshot_groups(key, snap))
    out.push_back({group.name, group.type, group.flags});
  return out;
}

// Without a list, all groups are returned in stored order. With one, the properties follow the
// order of the names asked for: an empty list gives nothing, a repeated name gives its properties
// twice, and one unknown name fails the whole call.
std::vector<PropView> Repository::snapshot_properties(
    const EntityKey &key, const std::optional<std::vector<std::string>> &pgs,
    const std::optional<std::string> &snap) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto groups = snapshot_groups(key, snap);
  std::vector<PropView> out;
  if (!pgs) {
    for (const auto &group : groups)
      out.insert(out.end(), group.properties.begin(), group.properties.end());
    return out;
  }
  for (const auto &name : *pgs) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const SnapshotGroup &g) { return g.name == name; });
    if (group == groups.end())
      throw ServiceError("NOTFOUND", "PROPERTYGROUP",
                         "no property group \"" + name + "\" in the snapshot", name);
    out.insert(out.end(), group->properties.begin(), group->properties.end());
  }
  return out;
}

// Asks for the one group the path names, so a missing group is reported as PROPERTYGROUP and a
// missing property within it as PROPERTY.
PropView Repository::snapshot_property(const EntityKey &key, const std::string &path,
                                       const std::optional<std::string> &snap) {
  const auto split = split_property_path(path);
  const std::string &pg = split.first, &name = split.second;
  for (auto &prop : snapshot_properties(key, std::vector<std::string>{pg}, snap))
    if (prop.name == name) return prop;
  throw ServiceError("NOTFOUND", "PROPERTY", "no property \"" + path + "\" in the snapshot", path);
}

}  // namespace qormgr
