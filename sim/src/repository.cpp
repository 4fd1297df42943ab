/*
 * Keeps a simulated set of services in an SQLite database, with their properties, snapshots, logs
 * and a journal of changes. Construction seeds a file that has no tables and checks one that has.
 * Properties lie in two layers, the seeded manifest and later edits: edits go to the second, while
 * reads load both and resolve them in memory. Helpers such as entity_id, load_layers and settle
 * open no transaction and rely on the caller's. Enabling, clearing, maintenance and deletion
 * change rows first and then run settle, which recomputes the instances' states and records what
 * changed.
 */
#include "repository.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "codec.hpp"
#include "values.hpp"

namespace qorsim {

// A property group as a snapshot keeps it.
struct SnapshotGroup {
  std::string name;
  std::string type;
  unsigned flags = 0;
  std::vector<PropView> properties;
};

// Passes the fields in a single call and as non-const references, so one field list can serve a
// visitor that reads them and one that fills them in.
template <class F>
void members(PropView &p, F &&visit) {
  visit(p.pg, p.name, p.type, p.values);
}
// take_snapshot stores vectors of this type and snapshot_groups reads them back later, so a change
// to the fields has to reckon with snapshots already in a repository.
template <class F>
void members(SnapshotGroup &g, F &&visit) {
  visit(g.name, g.type, g.flags, g.properties);
}

namespace {

// In entities an empty instance marks the service's own row, and UNIQUE allows one such row per
// service. A NULL temp_enabled means that no temporary setting overrides enabled. Tables that
// reference entities lose their rows with the entity; journal has no such reference, so removal
// entries outlive what they describe. AUTOINCREMENT keeps sequence numbers from being reused after
// old journal rows are trimmed.
const char *const kSchema = R"SQL(
CREATE TABLE schema_version(version INTEGER NOT NULL);
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE entities(
  id INTEGER PRIMARY KEY,
  service TEXT NOT NULL,
  instance TEXT NOT NULL DEFAULT '',
  created_sec INTEGER NOT NULL,
  created_nsec INTEGER NOT NULL,
  meta TEXT NOT NULL,
  UNIQUE(service, instance));
CREATE TABLE instance_state(
  entity_id INTEGER PRIMARY KEY REFERENCES entities(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL,
  temp_enabled INTEGER,
  maint INTEGER NOT NULL DEFAULT 0,
  maint_temp INTEGER NOT NULL DEFAULT 0,
  degraded INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  next_state TEXT NOT NULL,
  aux TEXT,
  stime_sec INTEGER NOT NULL,
  stime_nsec INTEGER NOT NULL,
  contract INTEGER NOT NULL,
  restarter TEXT NOT NULL);
CREATE TABLE pgs(
  entity_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  layer TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  flags INTEGER NOT NULL,
  masked INTEGER NOT NULL DEFAULT 0,
  mod_sec INTEGER NOT NULL,
  mod_nsec INTEGER NOT NULL,
  PRIMARY KEY(entity_id, layer, name));
CREATE TABLE props(
  entity_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  layer TEXT NOT NULL,
  pg TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  vals TEXT NOT NULL,
  masked INTEGER NOT NULL DEFAULT 0,
  mod_sec INTEGER NOT NULL,
  mod_nsec INTEGER NOT NULL,
  PRIMARY KEY(entity_id, layer, pg, name));
CREATE TABLE snapshots(
  entity_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  taken_sec INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY(entity_id, name));
CREATE TABLE logs(
  entity_id INTEGER PRIMARY KEY REFERENCES entities(id) ON DELETE CASCADE,
  contents BLOB NOT NULL,
  mod_sec INTEGER NOT NULL,
  mod_nsec INTEGER NOT NULL);
CREATE TABLE journal(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  service TEXT NOT NULL,
  instance TEXT NOT NULL,
  state TEXT NOT NULL,
  aux TEXT,
  time_sec INTEGER NOT NULL,
  time_nsec INTEGER NOT NULL,
  reason TEXT);
)SQL";

// The layer is part of the primary key of pgs and props, so an entity can hold a manifest row and
// an administrator's row of the same name side by side.
constexpr const char *kManifestLayer = "manifest";
// Several statements below spell 'admin' inside their SQL text, so this value and those literals
// have to change together.
constexpr const char *kAdminLayer = "admin";
// journal() deletes entries whose seq is at or below the newest one minus this number. With the
// newest at 10003, entries 1 to 3 go and 4 to 10003 stay.
constexpr std::int64_t kJournalKeep = 10000;

std::string encode_values(const std::vector<std::string> &values) {
  return codec::encode(values);
}

// Hides a manifest property behind a deleted entry in the administrator's layer.
void mask_admin_property(Database &db, std::int64_t id, const std::string &pg,
                         const std::string &name, const std::string &type, Timestamp now) {
  // REPLACE also overwrites an edited value in the administrator's layer, so that edit is lost and
  // not merely hidden. vals is NOT NULL, hence the encoded empty list.
  Statement(db,
            "INSERT OR REPLACE INTO props(entity_id, layer, pg, name, type, vals, masked, "
            "mod_sec, mod_nsec) VALUES (?, 'admin', ?, ?, ?, ?, 1, ?, ?)")
      .with(id, pg, name, type, encode_values({}), now.sec, now.nsec)
      .run();
}

// Turns the codec's exception into a RepositoryError, so that unreadable stored text is reported
// as a fault of the repository and not of the request.
template <class T>
T decode_stored(const std::string &text) {
  try {
    return codec::decode<T>(text);
  } catch (const codec::Damaged &) {
    throw RepositoryError("damaged data in the repository");
  }
}

}  // namespace

// Cuts at the first slash: "start/exec" gives "start" and "exec", while "a/b/c" leaves "b/c" as
// the name for is_valid_element_name to judge. A path without a slash is refused. No database
// access is needed, so writers call it before they open a transaction.
std::pair<std::string, std::string> split_property_path(const std::string &path) {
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

namespace {

// Returns the error and leaves the throw to the caller, as the next two helpers do. The last
// argument repeats the bare name beside the readable message.
ServiceError no_pg(const std::string &pg) {
  return ServiceError("NOTFOUND", "PROPERTYGROUP", "no property group \"" + pg + "\"", pg);
}

ServiceError no_property(const std::string &path) {
  return ServiceError("NOTFOUND", "PROPERTY", "no property \"" + path + "\"", path);
}

ServiceError read_only_pg(const std::string &pg) {
  return ServiceError("READONLY", "PROPERTYGROUP", "property group \"" + pg + "\" is read-only",
                      pg);
}

void check_pg_name(const std::string &name) {
  if (!is_valid_element_name(name))
    throw ServiceError("INVALID", "PROPERTYGROUP", "invalid property group name \"" + name + "\"");
}

// Formats in UTC and drops the nanoseconds. A four-digit year gives 20 characters, so the 32-byte
// buffer has room for the terminator.
std::string format_time(Timestamp time) {
  std::time_t seconds = static_cast<std::time_t>(time.sec);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// Takes the first match in list order and goes on to later entries for the same group if the
// property is not in the first. The pointer leads into the caller's vector, which has to outlive
// it; nullptr means that no template covers the property.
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

// This is wall-clock time, which can jump back when the system clock is set, so journal readers go
// by seq and not by time.
Timestamp Timestamp::now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

std::string EntityKey::fmri() const {
  return is_instance() ? instance_fmri(service, instance) : service_fmri(service);
}

// Holds the stored rows of one entity, masked ones included, as load_layers reads them. The
// effective_ methods resolve the two layers. The pointers they return lead into these vectors and
// hold only while the object lives and the vectors stay unchanged.
struct Repository::Layers {
  struct Pg {
    std::string layer, name, type;
    unsigned flags = 0;
    bool masked = false;
    Timestamp mod;
  };
  struct Prop {
    std::string layer, pg, name, type;
    std::vector<std::string> values;
    bool masked = false;
    Timestamp mod;
  };
  std::vector<Pg> pgs;
  std::vector<Prop> props;

  // The administrator's layer wins over the manifest; a masked entry hides both.
  const Pg *effective_pg(const std::string &name) const {
    // The mask is tested after the choice is made. With a manifest row and a masked
    // administrator's row the result is nullptr; skipping masked rows inside the loop would bring
    // the manifest row back.
    const Pg *found = nullptr;
    for (const auto &pg : pgs)
      if (pg.name == name && (!found || pg.layer == kAdminLayer)) found = &pg;
    return found && !found->masked ? found : nullptr;
  }
  // A property is visible only inside a visible group, so one masked group row hides all the
  // manifest properties below it.
  const Prop *effective_prop(const std::string &pg, const std::string &name) const {
    if (!effective_pg(pg)) return nullptr;
    const Prop *found = nullptr;
    for (const auto &prop : props)
      if (prop.pg == pg && prop.name == name && (!found || prop.layer == kAdminLayer))
        found = &prop;
    return found && !found->masked ? found : nullptr;
  }
  // Counts masked rows too: it tells whether a layer holds an entry, not whether the group is
  // visible.
  bool has(const std::string &layer, const std::string &pg) const {
    return std::any_of(pgs.begin(), pgs.end(),
                       [&](const Pg &entry) { return entry.layer == layer && entry.name == pg; });
  }
  // Each name is handled at its first row, and the winner is then looked up across both layers.
  // Manifest rows a and b followed by administrator's rows b and c give a, b, c, with b's type and
  // flags from the administrator's row.
  std::vector<PgView> effective_pgs() const {
    std::vector<PgView> out;
    std::set<std::string> seen;
    for (const auto &pg : pgs) {
      if (!seen.insert(pg.name).second) continue;
      if (const auto *winner = effective_pg(pg.name))
        out.push_back({winner->name, winner->type, winner->flags});
    }
    return out;
  }
  // An unknown or hidden group gives an empty list and no error, so callers that want an error
  // test effective_pg first.
  std::vector<PropView> effective_props(const std::string &pg) const {
    std::vector<PropView> out;
    std::set<std::string> seen;
    for (const auto &prop : props) {
      if (prop.pg != pg || !seen.insert(prop.name).second) continue;
      if (const auto *winner = effective_prop(pg, prop.name))
        out.push_back({winner->pg, winner->name, winner->type, winner->values});
    }
    return out;
  }
};

Repository::Repository(const std::string &path, std::string_view manifest_text,
                       std::string_view source)
    : db_(path) {
  db_.exec("PRAGMA foreign_keys = ON");
  std::int64_t tables = 0;
  {
    Statement count(db_, "SELECT count(*) FROM sqlite_master");
    if (count.step()) tables = count.integer(0);
  }
  if (tables != 0) {
    // A sound file answers with the single row "ok". The argument 1 stops the check at the first
    // problem, which is enough to refuse the file.
    Statement check(db_, "PRAGMA quick_check(1)");
    if (!check.step() || check.text(0) != "ok")
      throw RepositoryError(path + ": the repository file is damaged; it was left untouched");
  }
  if (tables == 0) {
    // Parse before taking the write lock: a bad manifest must not leave an
    // empty repository behind.
    auto manifest = parse_manifest(manifest_text, source);
    // Schema and seed data share this transaction. SQLite can roll back table creation as well, so
    // a failure halfway leaves no tables and the next start can seed again.
    Transaction txn(db_, Transaction::Kind::Write);
    Statement recount(db_, "SELECT count(*) FROM sqlite_master");
    if (recount.step() && recount.integer(0) == 0) {  // nobody seeded it meanwhile
      create_schema();
      seed(manifest);
    }
    txn.commit();
  }
  // A database of some other kind has tables but no schema_version. The catalogue is asked first,
  // because preparing a SELECT on a missing table would fail with an SQL error instead of this
  // message.
  Statement known(
      db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  if (!known.step() || known.integer(0) != 1)
    throw RepositoryError(path + ": not a service repository; it was left untouched");
  Statement version(db_, "SELECT version FROM schema_version");
  if (!version.step())
    throw RepositoryError(path + ": the repository has no schema version; it was left untouched");
  // Only an exact match is accepted and nothing here converts older files, so a change to kSchema
  // that existing files lack needs a new kSchemaVersion.
  if (version.integer(0) != kSchemaVersion)
    throw RepositoryError(path + ": unsupported repository schema version " +
                          std::to_string(version.integer(0)) + "; it was left untouched");
  Statement bundle(db_, "SELECT value FROM settings WHERE key = 'bundle'");
  // For a new file this reads back the value seed has just stored. A repository without the row
  // falls back to "default".
  bundle_ = bundle.step() ? bundle.text(0) : std::string("default");
}

// Has to run before seed, which inserts into these tables. The version row is what the constructor
// checks on later starts.
void Repository::create_schema() {
  db_.exec(kSchema);
  Statement(db_, "INSERT INTO schema_version(version) VALUES (?)").with(kSchemaVersion).run();
}

// Works in two passes. The first writes the entities with their groups, a provisional UNINIT state
// and a log; the second settles the states and takes snapshots. One pass would not do, because an
// instance may depend on another that comes later in the manifest.
void Repository::seed(const Manifest &manifest) {
  auto now = Timestamp::now();
  Statement(db_, "INSERT INTO settings(key, value) VALUES ('bundle', ?)")
      .with(manifest.bundle)
      .run();
  bundle_ = manifest.bundle;
  // Running instances get consecutive numbers from here and the others -1. Three instances that
  // settle as online, offline and online end with 100, -1 and 101.
  int contract = 100;
  auto add_entity = [&](const std::string &service, const std::string &instance,
                        const EntityMeta &meta) {
    Statement insert(db_,
                     "INSERT INTO entities(service, instance, created_sec, created_nsec, meta) "
                     "VALUES (?, ?, ?, ?, ?)");
    insert.with(service, instance, now.sec, now.nsec, encode_meta(meta)).run();
    // An INTEGER PRIMARY KEY is an alias of the rowid, so the last rowid on this connection is the
    // id of the entity just inserted.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.handle()));
  };
  std::vector<std::int64_t> instance_ids;
  for (const auto &service : manifest.services) {
    auto service_id = add_entity(service.name, "", service.meta);
    seed_pgs(service_id, service.pgs, now);
    for (const auto &instance : service.instances) {
      auto id = add_entity(service.name, instance.name, instance.meta);
      seed_pgs(id, instance.pgs, now);
      Statement(db_,
                "INSERT INTO instance_state(entity_id, enabled, degraded, state, next_state, "
                "stime_sec, stime_nsec, contract, restarter) VALUES (?, ?, ?, 'UNINIT', 'NONE', ?, "
                "?, -1, 'qor:/system/restarter:default')")
          .with(id, instance.enabled, instance.degraded, now.sec, now.nsec)
          .run();
      std::string log;
      std::size_t start = 0;
      // Stamps each line of the seeded log. For "a\nb\n" the cuts fall at 1 and 3 and start then
      // reaches the size 4, so the final newline adds no empty entry. Blank lines in the middle
      // are kept, and a last line without a newline ends at the end of the text.
      while (start < instance.log.size()) {
        auto end = instance.log.find('\n', start);
        if (end == std::string::npos) end = instance.log.size();
        log += "[ " + format_time(now) + " ] " + instance.log.substr(start, end - start) + "\n";
        start = end + 1;
      }
      Statement(db_, "INSERT INTO logs(entity_id, contents, mod_sec, mod_nsec) VALUES (?, ?, ?, ?)")
          .with(id)
          .bind_blob(2, log)
          .bind(3, now.sec)
          .bind(4, now.nsec)
          .run();
      instance_ids.push_back(id);
    }
  }
  // Bring everything up the way a boot would, without journalling: nobody
  // can be watching a repository that did not exist.
  std::vector<InstanceNode> nodes;
  // Runs parallel to nodes: order[k] is the entity id of nodes[k].
  std::vector<std::int64_t> order;
  {
    // All instances are gathered before the first update, since the state of one can depend on any
    // other. The join leaves out service rows, which have no instance_state; the subquery fetches
    // the service's meta for each instance.
    Statement rows(db_,
                   "SELECT e.id, e.service, e.instance, s.enabled, s.degraded, e.meta, "
                   "(SELECT meta FROM entities p WHERE p.service = e.service AND p.instance = '') "
                   "FROM entities e JOIN instance_state s ON s.entity_id = e.id ORDER BY e.id");
    while (rows.step()) {
      InstanceNode node;
      node.service = rows.text(1);
      node.instance = rows.text(2);
      node.enabled = rows.integer(3) != 0;
      node.degraded = rows.integer(4) != 0;
      // Column 6 is the service's meta and 5 the instance's own, so inherited dependencies come
      // first.
      for (int column : {6, 5})
        for (auto &dependency : decode_meta(rows.text(column)).dependencies)
          node.dependencies.push_back(std::move(dependency));
      nodes.push_back(std::move(node));
      order.push_back(rows.integer(0));
    }
  }
  auto settled = settle_states(nodes);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    auto state = settled[instance_fmri(nodes[k].service, nodes[k].instance)];
    bool running = state == State::Online || state == State::Degraded;
    // An empty aux is stored as NULL, which status() turns back into an empty string. contract++
    // is evaluated only for running instances, so the numbers have no gaps.
    Statement(db_, "UPDATE instance_state SET state = ?, aux = ?, contract = ? WHERE entity_id = ?")
        .with(std::string(state_name(state)),
              aux_state_for(state, false).empty() ? std::optional<std::string>()
                                                  : std::optional(aux_state_for(state, false)),
              running ? contract++ : -1, order[k])
        .run();
    // The snapshots start out alike. Later "running" is renewed by a refresh and "start" by a
    // restart or a change into a running state, while "initial" stays as seeded.
    take_snapshot(order[k], "initial", now);
    take_snapshot(order[k], "running", now);
    if (running) take_snapshot(order[k], "start", now);
  }
}

// Leaves masked at its default of 0. Manifest rows are never masked; hiding is done by rows in the
// administrator's layer.
void Repository::seed_pgs(std::int64_t id, const std::vector<PgSeed> &pgs, Timestamp now) {
  for (const auto &pg : pgs) {
    Statement(db_,
              "INSERT INTO pgs(entity_id, layer, name, type, flags, mod_sec, mod_nsec) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .with(id, kManifestLayer, pg.name, pg.type, pg.flags, now.sec, now.nsec)
        .run();
    for (const auto &prop : pg.properties)
      Statement(db_,
                "INSERT INTO props(entity_id, layer, pg, name, type, vals, mod_sec, mod_nsec) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
          .with(id, kManifestLayer, pg.name, prop.name, prop.type, encode_values(prop.values),
                now.sec, now.nsec)
          .run();
  }
}

// A key with an empty instance finds the service's own row. An unknown key throws NOTFOUND, so
// callers use the id without testing it.
std::int64_t Repository::entity_id(const EntityKey &key) {
  Statement find(db_, "SELECT id FROM entities WHERE service = ? AND instance = ?");
  find.with(key.service, key.instance);
  if (!find.step())
    throw ServiceError(
        "NOTFOUND", "NONE",
        (key.is_instance() ? "no such instance: " : "no such service: ") + key.fmri());
  return find.integer(0);
}

std::vector<EntityKey> Repository::services() {
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<EntityKey> out;
  Statement rows(db_, "SELECT service FROM entities WHERE instance = '' ORDER BY service");
  while (rows.step()) out.push_back({rows.text(0), {}});
  return out;
}

// An empty service lists the instances of all services, which is why the name is bound twice. An
// unknown service gives an empty list and no error.
std::vector<EntityKey> Repository::instances(const std::string &service) {
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<EntityKey> out;
  Statement rows(db_,
                 "SELECT service, instance FROM entities WHERE instance <> '' AND "
                 "(? = '' OR service = ?) ORDER BY service, instance");
  rows.with(service, service);
  while (rows.step()) out.push_back({rows.text(0), rows.text(1)});
  return out;
}

bool Repository::exists(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  Statement find(db_, "SELECT 1 FROM entities WHERE service = ? AND instance = ?");
  find.with(key.service, key.instance);
  return find.step();
}

EntityMeta Repository::meta(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto id = entity_id(key);
  Statement row(db_, "SELECT meta FROM entities WHERE id = ?");
  row.with(id);
  // entity_id has just found this row in the same read transaction, so its absence points to the
  // repository and not to the request.
  if (!row.step()) throw RepositoryError("entity vanished during a read");
  return decode_meta(row.text(0));
}

// The instance's own templates come before its service's. find_prop_template stops at the first
// match, so this order lets an instance override the service's rule for the same property.
std::vector<PgTemplateSeed> Repository::templates(const EntityKey &key) {
  auto out = meta(key).templates;
  if (key.is_instance()) {
    auto inherited = meta({key.service, {}}).templates;
    out.insert(out.end(), inherited.begin(), inherited.end());
  }
  return out;
}

// The ORDER BY expression is 0 for manifest rows and 1 for the administrator's, so the manifest
// comes first and rowid orders each layer. The decoration lists and effective_pgs rely on this. An
// overwritten administrator's row gets a new rowid and moves to the end of its layer.
Repository::Layers Repository::load_layers(std::int64_t id) {
  Layers layers;
  Statement pgs(db_,
                "SELECT layer, name, type, flags, masked, mod_sec, mod_nsec FROM pgs "
                "WHERE entity_id = ? ORDER BY layer = 'admin', rowid");
  pgs.with(id);
  while (pgs.step())
    layers.pgs.push_back({pgs.text(0),
                          pgs.text(1),
                          pgs.text(2),
                          static_cast<unsigned>(pgs.integer(3)),
                          pgs.integer(4) != 0,
                          {pgs.integer(5), pgs.integer(6)}});
  Statement props(db_,
                  "SELECT layer, pg, name, type, vals, masked, mod_sec, mod_nsec FROM props "
                  "WHERE entity_id = ? ORDER BY layer = 'admin', rowid");
  props.with(id);
  while (props.step())
    layers.props.push_back({props.text(0),
                            props.text(1),
                            props.text(2),
                            props.text(3),
                            decode_stored<std::vector<std::string>>(props.text(4)),
                            props.integer(5) != 0,
                            {props.integer(6), props.integer(7)}});
  return layers;
}

std::vector<PgView> Repository::pgs(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  return load_layers(entity_id(key)).effective_pgs();
}

// With a list, groups are read in the given order and a repeated name gives its properties twice.
// The first invalid or hidden name throws, so there is no partial result.
std::vector<PropView> Repository::properties(const EntityKey &key,
                                             const std::optional<std::vector<std::string>> &pgs) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto layers = load_layers(entity_id(key));
  std::vector<PropView> out;
  if (!pgs) {
    for (const auto &pg : layers.effective_pgs()) {
      auto props = layers.effective_props(pg.name);
      out.insert(out.end(), props.begin(), props.end());
    }
    return out;
  }
  for (const auto &name : *pgs) {
    check_pg_name(name);
    if (!layers.effective_pg(name)) throw no_pg(name);
    auto props = layers.effective_props(name);
    out.insert(out.end(), props.begin(), props.end());
  }
  return out;
}

PropView Repository::property(const EntityKey &key, const std::string &path) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto [pg, name] = split_property_path(path);
  auto layers = load_layers(entity_id(key));
  // The group is tested on its own, since effective_prop gives nullptr for a missing group and a
  // missing property alike.
  if (!layers.effective_pg(pg)) throw no_pg(pg);
  const auto *prop = layers.effective_prop(pg, name);
  if (!prop) throw no_property(path);
  return {prop->pg, prop->name, prop->type, prop->values};
}

std::vector<DecorationView> Repository::entity_decorations(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto id = entity_id(key);
  std::vector<DecorationView> out;
  Statement created(db_, "SELECT created_sec, created_nsec FROM entities WHERE id = ?");
  created.with(id);
  if (created.step())
    out.push_back({kManifestLayer,
                   bundle_,
                   {created.integer(0), created.integer(1)},
                   key.is_instance() ? "instance" : "service",
                   std::nullopt});
  // The administrator's layer is present once something was customised.
  Statement admin(db_,
                  "SELECT max(s), max(n) FROM (SELECT mod_sec s, mod_nsec n FROM pgs WHERE "
                  "entity_id = ?1 AND layer = 'admin' UNION ALL SELECT mod_sec, mod_nsec FROM "
                  "props WHERE entity_id = ?1 AND layer = 'admin')");
  admin.with(id);
  if (admin.step() && !admin.is_null(0))
    out.push_back({kAdminLayer,
                   std::nullopt,
                   {admin.integer(0), admin.integer(1)},
                   std::nullopt,
                   std::nullopt});
  return out;
}

// Lists the stored rows, the manifest's first, and not the resolved group. A deleted manifest
// group gives two views, the second without a type; NOTFOUND comes only when neither layer has a
// row.
std::vector<DecorationView> Repository::pg_decorations(const EntityKey &key,
                                                       const std::string &pg) {
  Transaction txn(db_, Transaction::Kind::Read);
  check_pg_name(pg);
  auto layers = load_layers(entity_id(key));
  std::vector<DecorationView> out;
  for (const auto &entry : layers.pgs) {
    if (entry.name != pg) continue;
    DecorationView view{entry.layer, std::nullopt, entry.mod, std::nullopt, std::nullopt};
    if (entry.layer == kManifestLayer) view.bundle = bundle_;
    if (!entry.masked) view.type = entry.type;
    out.push_back(std::move(view));
  }
  if (out.empty()) throw no_pg(pg);
  return out;
}

// Does not ask whether the group is visible, so the manifest entry of a property is still listed
// after its group was deleted. A masked entry has neither type nor values, which tells it from a
// property with an empty value list.
std::vector<DecorationView> Repository::property_decorations(const EntityKey &key,
                                                             const std::string &path) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto [pg, name] = split_property_path(path);
  auto layers = load_layers(entity_id(key));
  std::vector<DecorationView> out;
  for (const auto &entry : layers.props) {
    if (entry.pg != pg || entry.name != name) continue;
    DecorationView view{entry.layer, std::nullopt, entry.mod, std::nullopt, std::nullopt};
    if (entry.layer == kManifestLayer) view.bundle = bundle_;
    if (!entry.masked) {
      view.type = entry.type;
      view.values = entry.values;
    }
    out.push_back(std::move(view));
  }
  if (out.empty()) throw no_property(path);
  return out;
}

void Repository::create_pg(const EntityKey &key, const std::string &name, const std::string &type,
                           unsigned flags) {
  check_pg_name(name);
  if (type.empty() || type.size() > 255 || !is_valid_element_name(type))
    throw ServiceError("INVALID", "PROPERTYGROUP", "invalid property group type \"" + type + "\"");
  // Opened before the existence check, so that no other writer can add the group between the check
  // and the insert.
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  if (layers.effective_pg(name))
    throw ServiceError("EXISTS", "PROPERTYGROUP", "property group \"" + name + "\" exists", name);
  // If the group was deleted earlier, its masked row has the same key and is replaced here by a
  // visible one with the new type and flags.
  put_admin_pg(id, name, type, flags, false);
  // Where the manifest's group was deleted, the new group starts empty: the
  // deleted properties stay hidden until the group's customisation is reverted.
  auto now = Timestamp::now();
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
  auto type = pg->type;
  auto flags = pg->flags;
  // Removes the edits below the group together with its own row. A group known only in this layer
  // is then gone, while one from the manifest would reappear if the next step did not mask it.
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
  // Uses has() because effective_pg would call a deleted group missing, and its deletion could
  // then not be reverted. For a manifest group without edits the deletes match nothing and the
  // call succeeds.
  if (!layers.has(kManifestLayer, name) && !layers.has(kAdminLayer, name)) throw no_pg(name);
  drop_admin_pg(id, name);
  txn.commit();
}

// Throws at the first rule a change breaks and writes nothing. The group comes first, then the
// type, each value and last the template. The property itself need not exist, so a new one can be
// added to a visible group.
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
  // templates() opens read transactions through meta while write_properties holds its write
  // transaction, so Transaction has to cope with nesting. Without a matching template, the checks
  // above are the only ones.
  auto templates = this->templates(key);
  if (const auto *rule = find_prop_template(templates, change.pg, change.name)) {
    if (rule->visibility != "READWRITE")
      throw ServiceError("READONLY", "PROPERTY", "property \"" + path + "\" is read-only", path);
    if (rule->type != change.type)
      throw ServiceError("BADVALUE", "PROPERTY",
                         "must be of type " + rule->type + ", not " + change.type, path);
    // Both bounds are inclusive: for 1 to 3, lists of 0 or 4 values are refused, while 1, 2 and 3
    // pass.
    if (change.values.size() < rule->cardinality_min ||
        change.values.size() > rule->cardinality_max)
      throw ServiceError("BADVALUE", "VALUE",
                         "takes " + std::to_string(rule->cardinality_min) + " to " +
                             std::to_string(rule->cardinality_max) + " values, not " +
                             std::to_string(change.values.size()),
                         path);
  }
}

void Repository::write_properties(const EntityKey &key, const std::vector<PropView> &changes) {
  for (const auto &change : changes) {
    check_pg_name(change.pg);
    if (!is_valid_element_name(change.name))
      throw ServiceError("INVALID", "PROPERTY", "invalid property name \"" + change.name + "\"");
  }
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  // All changes are checked before the first is written, so one bad entry keeps the whole batch
  // out. Loading layers once is enough, because a batch adds and removes no groups.
  for (const auto &change : changes) check_writable(key, id, layers, change);
  auto now = Timestamp::now();
  // masked is written as 0, so setting a deleted property brings it back. If a batch names a
  // property twice, the later entry replaces the earlier one.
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
  auto [pg, name] = split_property_path(path);
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  const auto *group = layers.effective_pg(pg);
  if (!group) throw no_pg(pg);
  const auto *prop = layers.effective_prop(pg, name);
  if (!prop) throw no_property(path);
  if (group->flags & kPgReadOnly) throw read_only_pg(pg);
  // Searches the stored rows because prop may be an edit lying over a manifest value. Dropping
  // only the edit would then bring the manifest value back, so a masked row takes its place. The
  // captures are spelled out because lambdas cannot capture structured bindings directly before
  // C++20.
  bool in_manifest = std::any_of(
      layers.props.begin(), layers.props.end(), [&pg = pg, &name = name](const auto &entry) {
        return entry.layer == kManifestLayer && entry.pg == pg && entry.name == name;
      });
  if (in_manifest)
    mask_admin_property(db_, id, pg, name, prop->type, Timestamp::now());
  else
    drop_admin_property(id, pg, name);
  txn.commit();
}

// Entity, layer and name form the key, so a group has at most one row here, and its masked and
// visible forms replace each other.
void Repository::put_admin_pg(std::int64_t id, const std::string &name, const std::string &type,
                              unsigned flags, bool masked) {
  auto now = Timestamp::now();
  Statement(db_,
            "INSERT OR REPLACE INTO pgs(entity_id, layer, name, type, flags, masked, mod_sec, "
            "mod_nsec) VALUES (?, 'admin', ?, ?, ?, ?, ?, ?)")
      .with(id, name, type, flags, masked, now.sec, now.nsec)
      .run();
}

// Both tables need clearing separately: write_properties adds no pgs row, so an edited property in
// a manifest group can have a props row with no group row beside it. Manifest rows stay and show
// through again.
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
  auto [pg, name] = split_property_path(path);
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  auto layers = load_layers(id);
  // Masked rows count as known, so this call can restore a deleted property. If only the manifest
  // row exists, the delete matches nothing and the call still succeeds.
  bool known = std::any_of(
      layers.props.begin(), layers.props.end(),
      [&pg = pg, &name = name](const auto &entry) { return entry.pg == pg && entry.name == name; });
  if (!known) throw no_property(path);
  drop_admin_property(id, pg, name);
  txn.commit();
}

// Covers only the named entity: reverting a service leaves its instances' edits alone. Masked rows
// go too, so deleted manifest entries return, while groups the administrator created vanish.
void Repository::delete_customisations(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  Statement(db_, "DELETE FROM props WHERE entity_id = ? AND layer = 'admin'").with(id).run();
  Statement(db_, "DELETE FROM pgs WHERE entity_id = ? AND layer = 'admin'").with(id).run();
  txn.commit();
}

void Repository::delete_entity(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  // Compares the service name alone, so the guard covers the service and its instances alike.
  if (key.service == "system/restarter")
    throw ServiceError("DENIED", "NONE", key.fmri() + " is the restarter and cannot be deleted");
  std::vector<std::pair<std::int64_t, EntityKey>> doomed;
  if (key.is_instance()) {
    doomed.push_back({id, key});
  } else {
    Statement rows(db_, "SELECT id, instance FROM entities WHERE service = ? AND instance <> ''");
    rows.with(key.service);
    while (rows.step()) doomed.push_back({rows.integer(0), {key.service, rows.text(1)}});
  }
  // All instances are checked before the first is deleted, so a single running one keeps the
  // service and its other instances in place. An instance without a state row counts as
  // State::None and is refused as well.
  for (const auto &[instance_id, instance_key] : doomed) {
    Statement state(db_, "SELECT state FROM instance_state WHERE entity_id = ?");
    state.with(instance_id);
    auto current = state.step() ? state_from_name(state.text(0)) : State::None;
    if (current != State::Disabled && current != State::Maint)
      throw ServiceError("BADSTATE", "NONE",
                         instance_key.fmri() + " is " + std::string(state_name(current)) +
                             "; disable it before deleting it");
  }
  auto now = Timestamp::now();
  // Deleting the entity row cascades to its state, layers, snapshots and log. The journal takes
  // service and instance as text, so the entry can be written after the row is gone.
  for (const auto &[instance_id, instance_key] : doomed) {
    Statement(db_, "DELETE FROM entities WHERE id = ?").with(instance_id).run();
    journal("removal", instance_key, State::None, {}, now, "deleted");
  }
  if (!key.is_instance()) {
    Statement(db_, "DELETE FROM entities WHERE id = ?").with(id).run();
    journal("removal", key, State::None, {}, now, "deleted");
  }
  // Runs after the rows are gone, so that only the remaining instances are settled. -1 stands for
  // no primary instance.
  settle(-1, "dependency deleted", now);
  txn.commit();
}

InstanceStatus Repository::status(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto id = entity_id(key);
  Statement row(db_,
                "SELECT enabled, temp_enabled, state, next_state, aux, stime_sec, stime_nsec, "
                "contract, restarter FROM instance_state WHERE entity_id = ?");
  row.with(id);
  // Only instances have a row here, so an existing service gets INVALID, while an unknown key has
  // already thrown NOTFOUND.
  if (!row.step()) throw ServiceError("INVALID", "NONE", key.fmri() + " is not an instance");
  InstanceStatus status;
  status.enabled_stored = row.integer(0) != 0;
  status.temporary = !row.is_null(1);
  // With enabled 1 and temp_enabled 0, enabled_stored is true, temporary is true and enabled is
  // false: the temporary setting decides for as long as it is there.
  status.enabled = status.temporary ? row.integer(1) != 0 : status.enabled_stored;
  status.state = state_from_name(row.text(2));
  status.next_state = state_from_name(row.text(3));
  status.aux = row.nullable_text(4).value_or("");
  status.stime = {row.integer(5), row.integer(6)};
  status.contract = static_cast<int>(row.integer(7));
  status.restarter = row.text(8);
  return status;
}

// Writes in the caller's transaction, so an entry appears together with the change it reports or
// not at all. Each insert also trims the oldest entries.
void Repository::journal(const std::string &kind, const EntityKey &key, State state,
                         const std::string &aux, Timestamp time, const std::string &reason) {
  Statement(db_,
            "INSERT INTO journal(kind, service, instance, state, aux, time_sec, time_nsec, reason) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .with(kind, key.service, key.instance, std::string(state_name(state)),
            aux.empty() ? std::optional<std::string>() : std::optional(aux), time.sec, time.nsec,
            reason)
      .run();
  Statement(db_, "DELETE FROM journal WHERE seq <= (SELECT max(seq) FROM journal) - ?")
      .with(kJournalKeep)
      .run();
}

// Reads the whole log, adds one stamped line and writes it back; an entity without a log row
// starts from empty text.
void Repository::append_log(std::int64_t id, const std::string &line, Timestamp now) {
  Statement row(db_, "SELECT contents FROM logs WHERE entity_id = ?");
  row.with(id);
  std::string contents = row.step() ? row.blob(0) : std::string();
  contents += "[ " + format_time(now) + " ] " + line + "\n";
  if (contents.size() > kLogLimit) {
    // Drop whole lines from the front.
    auto cut = contents.find('\n', contents.size() - kLogLimit);
    contents.erase(0, cut == std::string::npos ? contents.size() - kLogLimit : cut + 1);
  }
  Statement(
      db_,
      "INSERT OR REPLACE INTO logs(entity_id, contents, mod_sec, mod_nsec) VALUES (?, ?, ?, ?)")
      .with(id)
      .bind_blob(2, contents)
      .bind(3, now.sec)
      .bind(4, now.nsec)
      .run();
}

std::vector<SnapshotGroup> Repository::resolved_groups(std::int64_t id) {
  // An instance's view: its service's groups with the instance's own on top,
  // property by property.
  Statement parent(db_,
                   "SELECT p.id FROM entities e JOIN entities p ON p.service = e.service AND "
                   "p.instance = '' WHERE e.id = ? AND e.id <> p.id");
  parent.with(id);
  std::vector<SnapshotGroup> groups;
  // Called for the service first and the instance second, so the instance wins. If the service's
  // group has exec and timeout and the instance's has only timeout, the result has the service's
  // exec, the instance's timeout and the instance's type and flags. Only visible entries are
  // merged, so a masked entry of the instance does not hide the service's.
  auto add = [&](std::int64_t from) {
    auto layers = load_layers(from);
    for (const auto &pg : layers.effective_pgs()) {
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const SnapshotGroup &g) { return g.name == pg.name; });
      if (group == groups.end())
        group = groups.insert(groups.end(), SnapshotGroup{pg.name, {}, 0, {}});
      group->type = pg.type;
      group->flags = pg.flags;
      for (auto &prop : layers.effective_props(pg.name)) {
        auto &props = group->properties;
        auto old = std::find_if(props.begin(), props.end(),
                                [&](const PropView &p) { return p.name == prop.name; });
        if (old != props.end())
          *old = std::move(prop);
        else
          props.push_back(std::move(prop));
      }
    }
  };
  if (parent.step()) add(parent.integer(0));
  add(id);
  return groups;
}

// Stores a resolved copy, so later edits leave it unchanged. An older snapshot of the same name is
// replaced.
void Repository::take_snapshot(std::int64_t id, const std::string &name, Timestamp now) {
  Statement(
      db_, "INSERT OR REPLACE INTO snapshots(entity_id, name, taken_sec, data) VALUES (?, ?, ?, ?)")
      .with(id, name, now.sec, codec::encode(resolved_groups(id)))
      .run();
}

std::vector<std::string> Repository::snapshots(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto id = entity_id(key);
  std::vector<std::string> out;
  Statement rows(db_, "SELECT name FROM snapshots WHERE entity_id = ? ORDER BY name");
  rows.with(id);
  while (rows.step()) out.push_back(rows.text(0));
  return out;
}

// Reads "running" when no name is given. Snapshots are taken only of entities with an
// instance_state row, so a service's key ends in NOTFOUND.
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
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<PgView> out;
  for (const auto &group : snapshot_groups(key, snap))
    out.push_back({group.name, group.type, group.flags});
  return out;
}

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
  // Names are matched against the snapshot alone, so a group deleted since it was taken is still
  // found.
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

PropView Repository::snapshot_property(const EntityKey &key, const std::string &path,
                                       const std::optional<std::string> &snap) {
  auto [pg, name] = split_property_path(path);
  // Asks for the one group only. A missing group is reported by snapshot_properties, so the throw
  // below means that the group is there but lacks the property.
  for (auto &prop : snapshot_properties(key, std::vector<std::string>{pg}, snap))
    if (prop.name == name) return prop;
  throw ServiceError("NOTFOUND", "PROPERTY", "no property \"" + path + "\" in the snapshot", path);
}

LogView Repository::log(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  auto id = entity_id(key);
  Statement row(db_, "SELECT contents, mod_sec, mod_nsec FROM logs WHERE entity_id = ?");
  row.with(id);
  LogView view;
  // For service a/b and instance default the name becomes "a-b:default.log"; the slash would
  // otherwise read as a directory.
  view.name = key.service + ":" + key.instance + ".log";
  std::replace(view.name.begin(), view.name.end(), '/', '-');
  // An instance without a log row gives an empty log, whereas a service is refused.
  if (row.step()) {
    view.contents = row.blob(0);
    view.modtime = {row.integer(1), row.integer(2)};
  } else if (!key.is_instance()) {
    throw ServiceError("INVALID", "NONE", key.fmri() + " is not an instance");
  }
  return view;
}

// Enable, Disable, Clear and Maintain change flags and leave the resulting state to settle at the
// end. Restart and Refresh do not alter the state, so they commit and return early. immediate
// affects only the wording of a maintenance reason.
void Repository::act(const EntityKey &key, Action action, bool temporary, bool immediate) {
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  Statement row(db_, "SELECT state, maint, degraded FROM instance_state WHERE entity_id = ?");
  row.with(id);
  if (!row.step()) throw ServiceError("INVALID", "NONE", key.fmri() + " is not an instance");
  auto state = state_from_name(row.text(0));
  bool running = state == State::Online || state == State::Degraded;
  auto now = Timestamp::now();
  std::string reason;
  switch (action) {
    case Action::Enable:
    case Action::Disable: {
      bool on = action == Action::Enable;
      // A permanent request also clears temp_enabled; otherwise an earlier temporary setting would
      // go on overriding the new one.
      if (temporary)
        Statement(db_, "UPDATE instance_state SET temp_enabled = ? WHERE entity_id = ?")
            .with(on, id)
            .run();
      else
        Statement(db_,
                  "UPDATE instance_state SET enabled = ?, temp_enabled = NULL WHERE entity_id = ?")
            .with(on, id)
            .run();
      reason =
          std::string(on ? "enable" : "disable") + (temporary ? " (temporary)" : "") + " requested";
      append_log(id, reason + ".", now);
      break;
    }
    case Action::Restart: {
      if (!running)
        throw ServiceError("BADSTATE", "NONE",
                           "the instance is " + std::string(state_name(state)) + ", not running");
      // A restart is a stop and a start: it keeps the state and renews the
      // contract and the state time; dependents that ask for it restart too.
      std::vector<std::pair<std::int64_t, EntityKey>> restarted{{id, key}};
      // Finds direct dependents only: instances that depend on a restarted dependent are not
      // followed. The list is complete before the first update touches instance_state.
      Statement dependents(
          db_,
          "SELECT e.id, e.service, e.instance, e.meta, (SELECT meta FROM entities p "
          "WHERE p.service = e.service AND p.instance = '') FROM entities e JOIN "
          "instance_state s ON s.entity_id = e.id WHERE s.state IN ('ONLINE', "
          "'DEGRADED') AND e.id <> ?");
      dependents.with(id);
      while (dependents.step()) {
        // Column 3 is the instance's own meta and 4 its service's. The break keeps an instance
        // that matches in both from being restarted twice. A target may name the restarted
        // instance or its whole service.
        for (int column : {3, 4}) {
          bool hit = false;
          for (const auto &dependency : decode_meta(dependents.text(column)).dependencies)
            if (dependency.restart_on == "RESTART")
              for (const auto &target : dependency.targets)
                hit = hit || target == key.fmri() || target == service_fmri(key.service);
          if (hit) {
            restarted.push_back({dependents.integer(0), {dependents.text(1), dependents.text(2)}});
            break;
          }
        }
      }
      for (const auto &[restart_id, restart_key] : restarted) {
        Statement current(db_, "SELECT state, aux FROM instance_state WHERE entity_id = ?");
        current.with(restart_id);
        if (!current.step()) continue;
        auto current_state = state_from_name(current.text(0));
        auto aux = current.nullable_text(1).value_or("");
        // The subquery runs afresh for each update, so each instance gets its own number. With
        // 100, 101 and 102 in use, restarting the first and then the last gives 103 and 104.
        Statement(db_,
                  "UPDATE instance_state SET stime_sec = ?, stime_nsec = ?, contract = "
                  "(SELECT max(contract) + 1 FROM instance_state) WHERE entity_id = ?")
            .with(now.sec, now.nsec, restart_id)
            .run();
        auto why =
            restart_id == id ? std::string("restart requested") : "restarted with " + key.fmri();
        journal("statechange", restart_key, current_state, aux, now, why);
        append_log(restart_id, "Restarting: " + why + ".", now);
        take_snapshot(restart_id, "start", now);
      }
      txn.commit();
      return;
    }
    case Action::Refresh:
      // Editing properties takes no snapshot, so "running" shows the edits only from this point
      // on. The instance need not be running.
      take_snapshot(id, "running", now);
      append_log(id, "Refreshed: configuration reloaded.", now);
      txn.commit();
      return;
    case Action::Clear:
      // Goes by the stored state and resets only the matching flags; settle then works out which
      // state follows.
      if (state == State::Maint) {
        Statement(db_, "UPDATE instance_state SET maint = 0, maint_temp = 0 WHERE entity_id = ?")
            .with(id)
            .run();
        reason = "maintenance cleared";
      } else if (state == State::Degraded) {
        Statement(db_, "UPDATE instance_state SET degraded = 0 WHERE entity_id = ?").with(id).run();
        reason = "degraded state cleared";
      } else {
        throw ServiceError("BADSTATE", "NONE",
                           "the instance is " + std::string(state_name(state)) +
                               "; only MAINT and DEGRADED instances can be cleared");
      }
      append_log(id, reason + ".", now);
      break;
    case Action::Maintain:
      Statement(db_, "UPDATE instance_state SET maint = 1, maint_temp = ? WHERE entity_id = ?")
          .with(temporary, id)
          .run();
      reason = std::string(immediate ? "immediate " : "") + "maintenance" +
               (temporary ? " (temporary)" : "") + " requested";
      append_log(id, reason + ".", now);
      break;
  }
  settle(id, reason, now);
  txn.commit();
}

// Recomputes all instances but writes only those whose state differs from the stored one. Callers
// change flags or rows first, within the same transaction. primary is the id of the instance acted
// on, whose journal entry gets the caller's reason.
void Repository::settle(std::int64_t primary, const std::string &reason, Timestamp now) {
  std::vector<InstanceNode> nodes;
  std::vector<std::int64_t> ids;
  // nodes, ids and before share one index; before keeps the old state for the comparison below.
  std::vector<State> before;
  {
    Statement rows(db_,
                   "SELECT e.id, e.service, e.instance, s.enabled, s.temp_enabled, s.maint, "
                   "s.degraded, s.state, e.meta, (SELECT meta FROM entities p WHERE p.service = "
                   "e.service AND p.instance = '') FROM entities e JOIN instance_state s ON "
                   "s.entity_id = e.id ORDER BY e.id");
    while (rows.step()) {
      InstanceNode node;
      node.service = rows.text(1);
      node.instance = rows.text(2);
      // A temporary setting wins over the stored one, as in status().
      node.enabled = rows.is_null(4) ? rows.integer(3) != 0 : rows.integer(4) != 0;
      node.maint = rows.integer(5) != 0;
      node.degraded = rows.integer(6) != 0;
      node.state = state_from_name(rows.text(7));
      // The service's dependencies, column 9, come before the instance's own, column 8. The
      // subquery gives NULL when there is no service row, and that is skipped and not decoded.
      for (int column : {9, 8})
        if (!rows.is_null(column))
          for (auto &dependency : decode_meta(rows.text(column)).dependencies)
            node.dependencies.push_back(std::move(dependency));
      before.push_back(node.state);
      ids.push_back(rows.integer(0));
      nodes.push_back(std::move(node));
    }
  }
  auto settled = settle_states(nodes);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    EntityKey key{nodes[k].service, nodes[k].instance};
    auto state = settled[key.fmri()];
    // An unchanged instance keeps its state time and gets no journal entry or log line from here.
    if (state == before[k]) continue;
    bool was_running = before[k] == State::Online || before[k] == State::Degraded;
    bool running = state == State::Online || state == State::Degraded;
    auto aux = aux_state_for(state, nodes[k].maint);
    std::int64_t contract = -1;
    if (running) {
      // A move between online and degraded keeps the contract, while a start takes one above the
      // highest now in the table. With 100, 101 and -1 stored, starting the third gives 102.
      Statement current(db_,
                        "SELECT contract, (SELECT max(contract) + 1 FROM instance_state) "
                        "FROM instance_state WHERE entity_id = ?");
      current.with(ids[k]);
      if (current.step()) contract = was_running ? current.integer(0) : current.integer(1);
    }
    Statement(db_,
              "UPDATE instance_state SET state = ?, next_state = 'NONE', aux = ?, stime_sec = ?, "
              "stime_nsec = ?, contract = ? WHERE entity_id = ?")
        .with(std::string(state_name(state)),
              aux.empty() ? std::optional<std::string>() : std::optional(aux), now.sec, now.nsec,
              contract, ids[k])
        .run();
    // Instances other than the primary changed as a consequence. After "disable requested", a
    // dependent that goes offline is recorded as "dependencies unsatisfied"; states other than
    // offline and online repeat the caller's reason.
    auto why = ids[k] == primary         ? reason
               : state == State::Offline ? std::string("dependencies unsatisfied")
               : state == State::Online  ? std::string("dependencies satisfied")
                                         : reason;
    journal("statechange", key, state, aux, now, why);
    append_log(ids[k], "State changed to " + std::string(state_name(state)) + ": " + why + ".",
               now);
    // A move between online and degraded is not a start, so the snapshot keeps the properties of
    // the last real start.
    if (running && !was_running) take_snapshot(ids[k], "start", now);
  }
}

// An empty journal gives 0, which lies below the first seq, so the result can be passed to
// journal_after as a starting point.
std::int64_t Repository::last_journal_seq() {
  Statement row(db_, "SELECT coalesce(max(seq), 0) FROM journal");
  return row.step() ? row.integer(0) : 0;
}

// Returns at most 1000 entries, and a reader goes on by passing the last seq it got: 2500 waiting
// entries come as 1000, 1000 and 500. Entries already trimmed are passed over without an error.
std::vector<JournalEntry> Repository::journal_after(std::int64_t seq) {
  Statement rows(db_,
                 "SELECT seq, kind, service, instance, state, aux, time_sec, time_nsec, reason "
                 "FROM journal WHERE seq > ? ORDER BY seq LIMIT 1000");
  rows.with(seq);
  std::vector<JournalEntry> out;
  while (rows.step()) {
    JournalEntry entry;
    entry.seq = rows.integer(0);
    entry.kind = rows.text(1);
    entry.entity = {rows.text(2), rows.text(3)};
    entry.state = state_from_name(rows.text(4));
    entry.aux = rows.nullable_text(5).value_or("");
    entry.time = {rows.integer(6), rows.integer(7)};
    entry.reason = rows.nullable_text(8).value_or("");
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qorsim
