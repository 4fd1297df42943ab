// Loading entities composed (one query per table, whatever their number),
// and what the manager's model needs to follow the file: the entities this
// connection's commits touched, and whether another connection committed.
#include <unordered_map>

#include "repository_internal.hpp"

namespace qormgr {

namespace {

// Each table whose rows belong to an entity, and the column naming it.
struct OwnedTable {
  const char *name, *owner;
};
// watch_changes makes triggers from this list. A table with entity rows that is not listed would
// change without its entity being noted, and with_changes would go on sharing the old record.
constexpr OwnedTable kOwnedTables[] = {{"entities", "id"},
                                       {"instance_state", "entity_id"},
                                       {"pgs", "entity_id"},
                                       {"props", "entity_id"},
                                       {"snapshots", "entity_id"}};

// `sql` with the filter on one entity when `id` is given.
std::string select(const std::string &columns, const std::string &table, const std::string &owner,
                   bool one, const std::string &order) {
  // Only the id is bound; the names go into the text as they are and must be constants of this
  // code. For one entity, snapshots gives "... FROM snapshots WHERE entity_id = ? ORDER BY
  // entity_id, name".
  return "SELECT " + columns + " FROM " + table + (one ? " WHERE " + owner + " = ?" : "") +
         " ORDER BY " + order;
}

}  // namespace

// Reads seven columns in a fixed order from `first`, which is the layer. The select lists in
// load_records must keep that order; they pass 1 because column 0 is the entity id.
EntityLayers::Pg pg_entry(const Statement &row, int first) {
  return {row.text(first),
          row.text(first + 1),
          row.text(first + 2),
          static_cast<unsigned>(row.integer(first + 3)),
          row.integer(first + 4) != 0,
          {row.integer(first + 5), row.integer(first + 6)}};
}

EntityLayers::Prop prop_entry(const Statement &row, int first) {
  // As in pg_entry the columns go by position: with `first` at 1, the stored list of values is
  // column 5 and the modification time columns 7 and 8.
  return {row.text(first),
          row.text(first + 1),
          row.text(first + 2),
          row.text(first + 3),
          decode_stored<std::vector<std::string>>(row.text(first + 4)),
          row.integer(first + 5) != 0,
          {row.integer(first + 6), row.integer(first + 7)}};
}

// Has to run before the writes that are to be followed, and before take_touched, which reads the
// table made here. Several changes to one entity leave a single row, through the primary key and
// INSERT OR IGNORE.
void Repository::watch_changes() {
  // Temporary objects belong to this connection alone: the triggers record
  // this connection's changes, inside their transaction (a rollback takes
  // the record back with the change).
  db_.exec(
      "PRAGMA temp_store = MEMORY;"
      "CREATE TEMP TABLE IF NOT EXISTS touched(id INTEGER PRIMARY KEY)");
  // An entity's own setting: the bundle an import brought.
  db_.exec(
      "CREATE TEMP TRIGGER IF NOT EXISTS touched_bundle AFTER INSERT ON main.settings "
      "WHEN NEW.key LIKE 'bundle:%' BEGIN INSERT OR IGNORE INTO touched VALUES "
      "(CAST(substr(NEW.key, 8) AS INTEGER)); END");
  for (const auto &table : kOwnedTables) {
    for (const char *event : {"INSERT", "UPDATE", "DELETE"}) {
      // A deleted row exists only as OLD, an inserted one only as NEW.
      const std::string row = std::string(event) == "DELETE" ? "OLD." : "NEW.";
      // Table and event are both part of the name, as in touched_props_UPDATE; with a shared name
      // IF NOT EXISTS would silently skip all but the first trigger.
      const std::string sql = std::string("CREATE TEMP TRIGGER IF NOT EXISTS touched_") +
                              table.name + "_" + event + " AFTER " + event + " ON main." +
                              table.name + " BEGIN INSERT OR IGNORE INTO touched VALUES (" + row +
                              table.owner + "); END";
      db_.exec(sql.c_str());
    }
  }
}

// Hands over each noted id and forgets it, so the caller must act on the result. Ids of deleted
// entities are among them; load_records finds nothing for those.
std::vector<std::int64_t> Repository::take_touched() {
  std::vector<std::int64_t> ids;
  {
    // The block ends the query before the DELETE on the same table.
    Statement rows(db_, "SELECT id FROM temp.touched");
    while (rows.step()) ids.push_back(rows.integer(0));
  }
  if (!ids.empty()) db_.exec("DELETE FROM temp.touched");
  return ids;
}

// Tells whether the log is in use, not whether the call succeeded: switching it off gives false as
// well.
bool Repository::use_write_ahead_log(bool on) {
  std::string mode_now;
  try {
    Statement mode(db_, on ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
    // SQLite answers with the mode now in force, which may differ from the one asked for.
    if (mode.step()) mode_now = mode.text(0);
    // With FULL, a commit is synced to disk before it returns, in the log too.
    db_.exec("PRAGMA synchronous = FULL");
  } catch (const RepositoryError &) {
    // A read-only file keeps its journal.
  }
  return mode_now == "wal";
}

// The number moves when another connection commits, not for this one's own commits, which
// take_touched covers. It means something only against an earlier value from the same connection.
std::int64_t Repository::data_version() {
  Statement row(db_, "PRAGMA data_version");
  return row.step() ? row.integer(0) : 0;
}

// Collects the parts of each entity table by table, then composes the records in id order. With an
// id it returns one record, or none when there is no such entity.
std::vector<EntityRecord> Repository::load_records(std::optional<std::int64_t> id) {
  // One read transaction around all the queries, so that the tables show the same committed state.
  Transaction txn(db_, Transaction::Kind::Read);
  struct Parts {
    EntityKey key;
    EntityMeta meta;
    Timestamp created;
    EntityLayers layers;
    std::optional<InstanceStatus> status;
    std::vector<std::string> snapshots;
    std::string bundle;
  };
  // Keeps the order of the first query, which the hash map loses.
  std::vector<std::int64_t> order;
  std::unordered_map<std::int64_t, Parts> parts;
  const bool one = id.has_value();
  // Each query must have the entity id as its first column. Rows whose id has no entry in parts
  // are passed over.
  auto run = [&](const std::string &sql, auto &&each) {
    Statement rows(db_, sql.c_str());
    if (one) rows.with(*id);
    while (rows.step()) {
      auto found = parts.find(rows.integer(0));
      if (found != parts.end()) each(rows, found->second);
    }
  };
  {
    Statement rows(db_, select("id, service, instance, created_sec, created_nsec, meta", "entities",
                               "id", one, "id")
                            .c_str());
    if (one) rows.with(*id);
    while (rows.step()) {
      order.push_back(rows.integer(0));
      parts.emplace(rows.integer(0), Parts{{rows.text(1), rows.text(2)},
                                           decode_meta(rows.text(5)),
                                           {rows.integer(3), rows.integer(4)},
                                           {},
                                           std::nullopt,
                                           {},
                                           {}});
    }
  }
  // The comparison is 0 for other layers and 1 for admin, so an entity's admin rows come last, and
  // within each half the older rowid first. An admin row with rowid 3 thus follows another layer's
  // row with rowid 5.
  run(select("entity_id, layer, name, type, flags, masked, mod_sec, mod_nsec", "pgs", "entity_id",
             one, "entity_id, layer = 'admin', rowid"),
      [](const Statement &row, Parts &p) { p.layers.pgs.push_back(pg_entry(row, 1)); });
  run(select("entity_id, layer, pg, name, type, vals, masked, mod_sec, mod_nsec", "props",
             "entity_id", one, "entity_id, layer = 'admin', rowid"),
      [](const Statement &row, Parts &p) { p.layers.props.push_back(prop_entry(row, 1)); });
  run(select("entity_id, enabled, temp_enabled, state, next_state, aux, stime_sec, stime_nsec, "
             "contract, restarter",
             "instance_state", "entity_id", one, "entity_id"),
      [](const Statement &row, Parts &p) {
        InstanceStatus status;
        status.enabled_stored = row.integer(1) != 0;
        // A NULL temp_enabled means no temporary setting. With enabled 1 and temp_enabled 0 the
        // instance is stored as enabled but currently disabled.
        status.temporary = !row.is_null(2);
        status.enabled = status.temporary ? row.integer(2) != 0 : status.enabled_stored;
        status.state = state_from_name(row.text(3));
        status.next_state = state_from_name(row.text(4));
        status.aux = row.nullable_text(5).value_or("");
        status.stime = {row.integer(6), row.integer(7)};
        status.contract = static_cast<int>(row.integer(8));
        status.restarter = row.text(9);
        p.status = std::move(status);
      });
  run(select("entity_id, name", "snapshots", "entity_id", one, "entity_id, name"),
      [](const Statement &row, Parts &p) { p.snapshots.push_back(row.text(1)); });
  {
    // The bundle an import brought, else the repository's (bundle_of).
    Statement rows(db_, one ? "SELECT CAST(substr(key, 8) AS INTEGER), value FROM settings "
                              "WHERE key = 'bundle:' || ?"
                            : "SELECT CAST(substr(key, 8) AS INTEGER), value FROM settings "
                              "WHERE key LIKE 'bundle:%'");
    // Bound as text, because it is joined to the key: 42 finds 'bundle:42'. The prefix has seven
    // characters, so substr from the eighth gives the 42 back.
    if (one) rows.with(std::to_string(*id));
    while (rows.step()) {
      auto found = parts.find(rows.integer(0));
      if (found != parts.end()) found->second.bundle = rows.text(1);
    }
  }
  // An instance's properties read over its service's groups.
  std::unordered_map<std::string, const EntityLayers *> services;
  // Owns the layers of a service that was not itself loaded. It gets at most one element, so the
  // pointer to it in services stays valid until the records are built.
  std::vector<EntityLayers> loaded_services;
  for (const auto &[entity, p] : parts)
    if (!p.key.is_instance()) services.emplace(p.key.service, &p.layers);
  // An instance loaded alone comes without its service, whose layers are fetched here. The size
  // test also covers an unknown id, where parts is empty and has no first element.
  if (one && parts.size() == 1 && parts.begin()->second.key.is_instance()) {
    Statement parent(db_, "SELECT id FROM entities WHERE service = ? AND instance = ''");
    parent.with(parts.begin()->second.key.service);
    if (parent.step()) {
      loaded_services.push_back(load_layers(parent.integer(0)));
      services.emplace(parts.begin()->second.key.service, &loaded_services.back());
    }
  }
  std::vector<EntityRecord> out;
  out.reserve(order.size());
  for (auto entity : order) {
    auto &p = parts.at(entity);
    // Stays null for a service, and for an instance whose service was not found.
    const EntityLayers *inherited = nullptr;
    if (p.key.is_instance())
      if (auto service = services.find(p.key.service); service != services.end())
        inherited = service->second;
    // The layers are not moved, unlike the rest: services may still point at them for instances
    // that come later in the order.
    out.emplace_back(entity, p.key, std::move(p.meta), p.created,
                     p.bundle.empty() ? bundle_ : p.bundle, p.layers, inherited,
                     std::move(p.status), std::move(p.snapshots));
  }
  return out;
}

EntityRecord Repository::record(const EntityKey &key) {
  // Covers the id lookup and the load, so the entity cannot be removed by another connection
  // between the two.
  Transaction txn(db_, Transaction::Kind::Read);
  auto records = load_records(entity_id(key));
  if (records.empty()) throw RepositoryError("entity vanished during a read");
  return std::move(records.front());
}

}  // namespace qormgr
