// Opening, creating and seeding the repository file; the entities it holds.
#include "repository_internal.hpp"

namespace qormgr {

namespace {

// Creates the SQLite store on first use, refuses a file it does not recognise and answers the
// basic lookups of entities. The constructor drives creation: create_schema() lays out the tables,
// then seed() fills them through add_entity(), seed_pgs() and add_instance(), all in one write
// transaction. Services and instances share the entities table, where an empty instance marks the
// service's own row; state, groups, snapshots and logs hang off its id and go with it by cascade.
// AUTOINCREMENT keeps a journal seq from being reused once old entries are deleted.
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

}  // namespace

// Wall-clock time, so stored stamps mean the same to other processes and after a reboot. It can
// step backwards when the clock is set; the journal's order rests on seq instead.
Timestamp Timestamp::now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

std::string EntityKey::fmri() const {
  return is_instance() ? instance_fmri(service, instance) : service_fmri(service);
}

// Ends with a usable repository or throws. An empty file is seeded first and then passes through
// the same schema and version checks as an existing one, so both paths load bundle_ from the
// settings table.
Repository::Repository(const std::string &path, std::string_view manifest_text,
                       std::string_view source)
    : db_(path) {
  // SQLite applies this per connection and ignores it inside a transaction, so it comes before the
  // first one. Without it the ON DELETE CASCADE clauses would do nothing and deleting an entity
  // would leave its rows behind.
  db_.exec("PRAGMA foreign_keys = ON");
  std::int64_t tables = 0;
  {
    // Counts every schema object, not just this program's tables, so a foreign database is not
    // taken for an empty file and seeded.
    Statement count(db_, "SELECT count(*) FROM sqlite_master");
    if (count.step()) tables = count.integer(0);
  }
  if (tables != 0) {
    // Opening reads the header and the schema only (SQLite refuses a file
    // shorter than its header says there), so that it costs the same
    // whatever the file holds; a damaged page is reported by the request
    // that reads it, and the whole file is checked before this connection
    // first writes (or when a daemon takes it over).
    db_.check_before_first_write();
  }
  if (tables == 0) {
    // Parse before taking the write lock: a bad manifest must not leave an
    // empty repository behind.
    auto manifest = parse_manifest(manifest_text, source);
    Transaction txn(db_, Transaction::Kind::Write);
    Statement recount(db_, "SELECT count(*) FROM sqlite_master");
    // Two processes can both have counted zero above. The one that gets the write lock second
    // finds the tables here, skips the seeding and commits nothing.
    if (recount.step() && recount.integer(0) == 0) {  // nobody seeded it meanwhile
      create_schema();
      seed(manifest);
    }
    txn.commit();
  }
  // Asks the catalogue first, because preparing a SELECT on a missing schema_version table would
  // fail with a plain SQL error rather than this message.
  Statement known(
      db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  if (!known.step() || known.integer(0) != 1)
    throw RepositoryError(path + ": not a service repository; it was left untouched");
  Statement version(db_, "SELECT version FROM schema_version");
  if (!version.step())
    throw RepositoryError(path + ": the repository has no schema version; it was left untouched");
  // Only an exact match is accepted: an older version is refused just as a newer one is, since
  // nothing here converts a file.
  if (version.integer(0) != kSchemaVersion)
    throw RepositoryError(path + ": unsupported repository schema version " +
                          std::to_string(version.integer(0)) + "; it was left untouched");
  Statement bundle(db_, "SELECT value FROM settings WHERE key = 'bundle'");
  bundle_ = bundle.step() ? bundle.text(0) : std::string("default");
  watch_changes();
}

// Runs inside the constructor's write transaction, so another connection sees the tables and their
// version together or not at all.
void Repository::create_schema() {
  db_.exec(kSchema);
  Statement(db_, "INSERT INTO schema_version(version) VALUES (?)").with(kSchemaVersion).run();
}

// Works in two passes: store every entity first, then settle all instances together, since a state
// can depend on an instance that comes later in the manifest. Needs the empty tables of
// create_schema() and the caller's transaction.
void Repository::seed(const Manifest &manifest) {
  // One reading serves the whole seeding, so creation, modification and state times and log stamps
  // all agree.
  auto now = Timestamp::now();
  Statement(db_, "INSERT INTO settings(key, value) VALUES ('bundle', ?)")
      .with(manifest.bundle)
      .run();
  bundle_ = manifest.bundle;
  int contract = 100;
  for (const auto &service : manifest.services) {
    auto service_id = add_entity(service.name, "", service.meta, now);
    seed_pgs(service_id, service.pgs, now);
    // An exported manifest also carries bundles and customisations.
    auto carried = [&](std::int64_t id, const Customisations &customised) {
      // A bundle is recorded per entity only when it differs from the manifest's own. Instances
      // have none of their own here and take their service's, through the captured `service`.
      if (!service.bundle.empty() && service.bundle != manifest.bundle)
        set_bundle(id, service.bundle);
      if (!customised.empty()) replace_customisations(id, customised, now);
    };
    carried(service_id, service.customised);
    for (const auto &instance : service.instances)
      carried(add_instance(service.name, instance, now), instance.customised);
  }
  // Bring everything up the way a boot would, without journalling: nobody
  // can be watching a repository that did not exist.
  std::vector<std::int64_t> order;
  // Fills `order` with the entity ids in the same order as the nodes, so index k below names the
  // same instance in both.
  auto nodes = instance_nodes(order);
  auto settled = settle_states(nodes);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    auto state = settled[instance_fmri(nodes[k].service, nodes[k].instance)];
    bool running = state == State::Online || state == State::Degraded;
    // Written directly rather than through record_transition(), which would journal and log it. An
    // empty aux is stored as NULL. Contracts count up from 100 over running instances only:
    // online, offline, degraded get 100, -1, 101.
    Statement(db_, "UPDATE instance_state SET state = ?, aux = ?, contract = ? WHERE entity_id = ?")
        .with(std::string(state_name(state)),
              aux_state_for(state, false).empty() ? std::optional<std::string>()
                                                  : std::optional(aux_state_for(state, false)),
              running ? contract++ : -1, order[k])
        .run();
    // Taken once all groups and customisations are stored. An instance that did not come up gets
    // no "start" snapshot.
    take_snapshot(order[k], "initial", now);
    take_snapshot(order[k], "running", now);
    if (running) take_snapshot(order[k], "start", now);
  }
}

// Returns the new entity's id. An empty `instance` adds a service; a pair that already exists
// breaks the UNIQUE constraint and the insert fails.
std::int64_t Repository::add_entity(const std::string &service, const std::string &instance,
                                    const EntityMeta &meta, Timestamp now) {
  Statement insert(db_,
                   "INSERT INTO entities(service, instance, created_sec, created_nsec, meta) "
                   "VALUES (?, ?, ?, ?, ?)");
  insert.with(service, instance, now.sec, now.nsec, encode_meta(meta)).run();
  // The cached graph was built from the entities known before this insert, so it is dropped and
  // rebuilt when next needed.
  forget_dependency_graph();
  // `id` is an INTEGER PRIMARY KEY and so is the rowid itself. The value is per connection and is
  // that of its latest insert, so no other insert may come between.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.handle()));
}

// Stores the instance as UNINIT with no contract (-1); bringing it to a real state is left to the
// caller, as seed() does by settling afterwards.
std::int64_t Repository::add_instance(const std::string &service, const InstanceSeed &instance,
                                      Timestamp now) {
  auto id = add_entity(service, instance.name, instance.meta, now);
  seed_pgs(id, instance.pgs, now);
  Statement(db_,
            "INSERT INTO instance_state(entity_id, enabled, degraded, state, next_state, "
            "stime_sec, stime_nsec, contract, restarter) VALUES (?, ?, ?, 'UNINIT', 'NONE', ?, "
            "?, -1, 'qor:/system/restarter:default')")
      .with(id, instance.enabled, instance.degraded, now.sec, now.nsec)
      .run();
  std::string log;
  std::size_t start = 0;
  // Stamps each line of the seed text. "a\n\nb" yields three entries, the middle one with a stamp
  // alone; a final newline adds no extra entry, and an empty text gives an empty log.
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
  return id;
}

// Writes to the manifest layer only, leaving `masked` at its default of 0. The layer is part of
// both primary keys, so an administrator's entry of the same name can sit beside these, while a
// name repeated within the manifest's groups fails.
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

// Turns a key into the id the other tables use, or throws NOTFOUND. A service key carries an empty
// instance and so matches the service's own row, never one of its instances. Opens no transaction
// itself: a caller that goes on to use the id needs one around both steps, as meta() has.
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

std::vector<EntityKey> Repository::instances(const std::string &service) {
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<EntityKey> out;
  // Those of one service through the (service, instance) index: adding
  // many services looks up each one's instances.
  Statement rows(db_, service.empty()
                          ? "SELECT service, instance FROM entities WHERE instance <> '' "
                            "ORDER BY service, instance"
                          : "SELECT service, instance FROM entities WHERE service = ? AND "
                            "instance <> '' ORDER BY instance");
  // Only the query for a single service has a placeholder; the one for all has nothing to bind.
  if (!service.empty()) rows.with(service);
  while (rows.step()) out.push_back({rows.text(0), rows.text(1)});
  return out;
}

std::vector<EntityKey> Repository::entity_keys() {
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<EntityKey> out;
  // `instance <> ''` is 0 for a service and 1 for an instance, which puts all services first: b,
  // a:x, a come out as a, b, a:x.
  Statement rows(
      db_, "SELECT service, instance FROM entities ORDER BY instance <> '', service, instance");
  while (rows.step()) out.push_back({rows.text(0), rows.text(1)});
  return out;
}

// Answers false for an unknown key, where entity_id() would throw.
bool Repository::exists(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Read);
  Statement find(db_, "SELECT 1 FROM entities WHERE service = ? AND instance = ?");
  find.with(key.service, key.instance);
  return find.step();
}

EntityMeta Repository::meta(const EntityKey &key) {
  // Keeps the id lookup and the read of its row on one view of the file, so a deletion by another
  // process cannot fall between them.
  Transaction txn(db_, Transaction::Kind::Read);
  auto id = entity_id(key);
  Statement row(db_, "SELECT meta FROM entities WHERE id = ?");
  row.with(id);
  if (!row.step()) throw RepositoryError("entity vanished during a read");
  return decode_meta(row.text(0));
}

// Nothing is merged: a template named by both the instance and its service appears twice, the
// instance's first. An unknown key throws NOTFOUND from meta().
std::vector<PgTemplateSeed> Repository::templates(const EntityKey &key) {
  auto out = meta(key).templates;
  if (key.is_instance()) {
    auto inherited = meta({key.service, {}}).templates;
    out.insert(out.end(), inherited.begin(), inherited.end());
  }
  return out;
}

}  // namespace qormgr
