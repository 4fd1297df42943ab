#include "audit.hpp"

#include <map>

#include "codec.hpp"

namespace qormgr {
namespace {

using qormgr::Statement;
using qormgr::Transaction;

const char *const kAuditSchema = R"SQL(
CREATE TABLE IF NOT EXISTS audit(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  time_sec INTEGER NOT NULL,
  time_nsec INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  user TEXT,
  operation TEXT NOT NULL,
  service TEXT NOT NULL,
  instance TEXT NOT NULL,
  target TEXT,
  property TEXT,
  old_type TEXT,
  old_values TEXT,
  new_type TEXT,
  new_values TEXT);
CREATE INDEX IF NOT EXISTS audit_object ON audit(service, instance);
)SQL";

std::optional<std::string> nonempty(const std::string &text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::optional<PropertyValue> read_value(const Statement &row, int type_column, int values_column) {
  if (row.is_null(type_column)) return std::nullopt;
  PropertyValue value;
  value.type = row.text(type_column);
  try {
    value.values = qormgr::codec::decode<std::vector<std::string>>(row.text(values_column));
  } catch (const qormgr::codec::Damaged &) {
    throw qormgr::RepositoryError("damaged data in the repository's audit table");
  }
  return value;
}

using PropertyMap = std::map<std::string, PropertyValue>;

PropertyMap stored_properties(qormgr::Repository &repository, const qormgr::EntityKey &key) {
  PropertyMap out;
  for (auto &prop : repository.properties(key, std::nullopt))
    out[prop.pg + "/" + prop.name] = {prop.type, std::move(prop.values)};
  return out;
}

std::optional<PropertyValue> find(const PropertyMap &map, const std::string &path) {
  auto found = map.find(path);
  return found == map.end() ? std::nullopt : std::optional<PropertyValue>(found->second);
}

}  // namespace

void AuditTrail::record(const std::vector<AuditEntry> &entries, std::int64_t limit) {
  db_.exec(kAuditSchema);
  for (const auto &entry : entries) {
    auto encode = [](const std::optional<PropertyValue> &value) {
      return value ? std::optional<std::string>(qormgr::codec::encode(value->values))
                   : std::nullopt;
    };
    auto type = [](const std::optional<PropertyValue> &value) {
      return value ? std::optional<std::string>(value->type) : std::nullopt;
    };
    Statement(db_,
              "INSERT INTO audit(time_sec, time_nsec, uid, user, operation, service, instance, "
              "target, property, old_type, old_values, new_type, new_values) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .with(entry.time.sec, entry.time.nsec, entry.uid, nonempty(entry.user), entry.operation,
              entry.object.service, entry.object.instance, entry.target, entry.property,
              type(entry.before), encode(entry.before), type(entry.after), encode(entry.after))
        .run();
  }
  // Sequence numbers have no gaps (rows leave only from the old end), so
  // the newest `limit` are those above max - limit.
  Statement(db_, "DELETE FROM audit WHERE seq <= (SELECT max(seq) FROM audit) - ?")
      .with(limit)
      .run();
}

std::vector<AuditEntry> AuditTrail::entries(const AuditQuery &query) {
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<AuditEntry> out;
  {
    Statement known(db_,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'audit'");
    if (!known.step() || known.integer(0) == 0) return out;
  }
  std::string service, instance;
  bool any_object = !query.object, whole_service = false;
  if (query.object) {
    service = query.object->service;
    instance = query.object->instance;
    whole_service = !query.object->is_instance();
  }
  Statement rows(db_,
                 "SELECT seq, time_sec, time_nsec, uid, user, operation, service, instance, "
                 "target, property, old_type, old_values, new_type, new_values FROM audit "
                 "WHERE (? OR (service = ? AND (? OR instance = ?))) AND time_sec >= ? "
                 "ORDER BY seq");
  rows.with(any_object, service, whole_service, instance, query.since_sec.value_or(INT64_MIN));
  while (rows.step()) {
    AuditEntry entry;
    entry.seq = rows.integer(0);
    entry.time = {rows.integer(1), rows.integer(2)};
    entry.uid = rows.integer(3);
    entry.user = rows.nullable_text(4).value_or("");
    entry.operation = rows.text(5);
    entry.object = {rows.text(6), rows.text(7)};
    entry.target = rows.nullable_text(8);
    entry.property = rows.nullable_text(9);
    entry.before = read_value(rows, 10, 11);
    entry.after = read_value(rows, 12, 13);
    out.push_back(std::move(entry));
  }
  return out;
}

void run_audited(qormgr::Repository &repository, const Identity &who, const ChangeRequest &request,
                 std::int64_t limit, const std::function<void()> &change) {
  Transaction txn(repository.database(), Transaction::Kind::Write);
  bool compare = request.compare_properties || !request.properties.empty();
  PropertyMap before, after;
  if (compare) before = stored_properties(repository, request.object);
  change();
  if (compare) after = stored_properties(repository, request.object);

  AuditEntry common;
  common.time = qormgr::Timestamp::now();
  common.uid = static_cast<std::int64_t>(who.uid);
  common.user = who.user;
  common.operation = request.operation;
  common.object = request.object;
  common.target = request.target;
  std::vector<AuditEntry> entries;
  auto add = [&](const std::string &path) {
    auto entry = common;
    entry.property = path;
    entry.before = find(before, path);
    entry.after = find(after, path);
    entries.push_back(std::move(entry));
  };
  for (const auto &path : request.properties) add(path);
  if (request.compare_properties) {
    for (const auto &[path, value] : before)
      if (find(after, path) != value) add(path);
    for (const auto &[path, value] : after)
      if (!before.count(path)) add(path);
  }
  if (entries.empty()) entries.push_back(common);
  AuditTrail(repository.database()).record(entries, limit);
  txn.commit();
}

}  // namespace qormgr
