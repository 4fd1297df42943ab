/*
 * Keeps the audit trail of repository changes in the repository's own database and bounds its
 * size. run_audited wraps a change in one write transaction: it reads the object's properties
 * before and after, turns the differences into entries and hands them to AuditTrail::record. That
 * inserts them and calls trim, which drops the oldest entries of the accounts above their share
 * and leaves a running total per account. entries reads the trail back, without creating its
 * tables when they are missing. record and trim open no transaction themselves, so their steps are
 * atomic only inside the caller's.
 */
#include "audit.hpp"

#include <algorithm>
#include <map>

#include "codec.hpp"

namespace qormgr {
namespace {

using qormgr::Statement;
using qormgr::Transaction;

// AUTOINCREMENT never hands out a seq again, even after rows are deleted, so ordering by seq stays
// the order of insertion. A null old_type or new_type means the property had no value on that
// side.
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
CREATE INDEX IF NOT EXISTS audit_account ON audit(uid, seq);
)SQL";

// How many entries each account holds, kept by the file itself (triggers
// fire for every writer, also in a rollback), so that a change checks the
// limit without counting the table; counted once from the table where an
// older repository has none yet. Each account's "trimmed" record is found
// through an index of its own.
const char *const kAuditCountsSchema = R"SQL(
CREATE TABLE IF NOT EXISTS audit_counts(uid INTEGER PRIMARY KEY, entries INTEGER NOT NULL);
DELETE FROM audit_counts;
INSERT INTO audit_counts SELECT uid, count(*) FROM audit WHERE operation != 'trimmed' GROUP BY uid;
CREATE TRIGGER IF NOT EXISTS audit_counted AFTER INSERT ON audit WHEN NEW.operation != 'trimmed'
BEGIN
  INSERT INTO audit_counts VALUES (NEW.uid, 1) ON CONFLICT(uid) DO UPDATE SET entries = entries + 1;
END;
CREATE TRIGGER IF NOT EXISTS audit_uncounted AFTER DELETE ON audit WHEN OLD.operation != 'trimmed'
BEGIN
  UPDATE audit_counts SET entries = entries - 1 WHERE uid = OLD.uid;
END;
CREATE INDEX IF NOT EXISTS audit_trimmed ON audit(uid) WHERE operation = 'trimmed';
)SQL";

// The row that says how many entries of one account trimming took away:
// one per account, its count in `target`, outside the limit (the SQL above
// and below names it too, for the index).
constexpr const char *kTrimmed = "trimmed";

// The audit table with its counts, made where missing.
void ensure_audit_schema(qormgr::Database &db) {
  {
    // The trigger stands for the whole schema: once it exists, a call costs this one lookup. A
    // repository with an audit table but no trigger still goes through both scripts, which keep
    // its rows and count them.
    Statement known(
        db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'audit_counted'");
    if (known.step()) return;
  }
  // This script goes first because the second one counts the rows of the audit table and puts
  // triggers on it.
  db.exec(kAuditSchema);
  db.exec(kAuditCountsSchema);
}

// How many entries each account keeps when `limit` are kept in all: every
// account keeps what it has up to an equal share of the room, and the room
// others leave goes to the rest (so one busy account never evicts another's
// entries while it has more than they do).
std::map<std::int64_t, std::int64_t> fair_shares(const std::map<std::int64_t, std::int64_t> &held,
                                                 std::int64_t limit) {
  std::vector<std::pair<std::int64_t, std::int64_t>> by_size(held.begin(), held.end());
  // Smallest holders come first, so that what they leave of their share is still in the room
  // divided among the larger ones. Equal holders stay in uid order.
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const auto &a, const auto &b) { return a.second < b.second; });
  std::map<std::int64_t, std::int64_t> keep;
  std::int64_t room = std::max<std::int64_t>(limit, 0);
  for (std::size_t k = 0; k < by_size.size(); ++k) {
    const auto left = static_cast<std::int64_t>(by_size.size() - k);
    // Rounded up, so no room is lost to the division. Holdings of 2, 5 and 10 with a limit of 9:
    // the first share is 3 and 2 are kept, leaving 7; the next is 4, leaving 3; the last keeps 3,
    // which makes 9 in all. With a limit of 1 and two equal accounts, the lower uid keeps the
    // entry.
    const std::int64_t share = room / left + (room % left != 0 ? 1 : 0);
    const std::int64_t kept = std::min(by_size[k].second, share);
    keep[by_size[k].first] = kept;
    room -= kept;
  }
  return keep;
}

// Empty text is stored as NULL; the readers of the user column turn it back into an empty string.
std::optional<std::string> nonempty(const std::string &text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The type column alone decides whether there is a value, so a property with an empty list of
// values stays distinct from an absent one. Values that cannot be decoded end the whole query with
// an error.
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

// Keyed by "group/name", the same form as the paths in ChangeRequest::properties, so both can be
// looked up alike.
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

std::vector<AuditTrim> AuditTrail::record(const std::vector<AuditEntry> &entries,
                                          std::int64_t limit) {
  ensure_audit_schema(db_);
  for (const auto &entry : entries) {
    // An absent value leaves both its type and its values column NULL, which is what read_value
    // expects.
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
  // Trimming runs once, after all inserts, and may take entries just written: three new ones for a
  // single account under a limit of 1 leave only the last.
  return trim(limit);
}

std::vector<AuditTrim> AuditTrail::trim(std::int64_t limit) {
  std::map<std::int64_t, std::int64_t> held;
  std::int64_t total = 0;
  {
    ensure_audit_schema(db_);
    Statement counts(db_, "SELECT uid, entries FROM audit_counts WHERE entries > 0");
    while (counts.step()) {
      held[counts.integer(0)] = counts.integer(1);
      total += counts.integer(1);
    }
  }
  std::vector<AuditTrim> trimmed;
  // Only counted entries are compared, so the table can exceed the limit by one "trimmed" row per
  // account. A negative limit passes this test and then keeps nothing.
  if (total <= limit) return trimmed;
  for (const auto &[uid, kept] : fair_shares(held, limit)) {
    const std::int64_t drop = held[uid] - kept;
    if (drop <= 0) continue;
    AuditTrim trim{uid, {}, drop, 0};
    {
      // The newest name the account had, for the record that stays.
      Statement name(db_,
                     "SELECT user FROM audit WHERE uid = ? AND operation != ? "
                     "ORDER BY seq DESC LIMIT 1");
      // Read before the deletion below, which may remove every row that carries the account's
      // name.
      name.with(uid, kTrimmed);
      if (name.step()) trim.user = name.nullable_text(0).value_or("");
    }
    // Takes the lowest seq values, hence the oldest entries. The delete trigger lowers the
    // account's count row by row, so nothing here updates audit_counts.
    Statement(db_,
              "DELETE FROM audit WHERE seq IN (SELECT seq FROM audit WHERE uid = ? AND "
              "operation != ? ORDER BY seq LIMIT ?)")
        .with(uid, kTrimmed, drop)
        .run();
    {
      Statement before(db_, "SELECT target FROM audit WHERE uid = ? AND operation = 'trimmed'");
      before.with(uid);
      if (before.step())
        trim.total = std::strtoll(before.nullable_text(0).value_or("0").c_str(), nullptr, 10);
    }
    // The stored total is carried on: 40 from earlier trimmings and 5 dropped now give 45, while
    // trim.dropped-style counts for this call stay at 5.
    trim.total += drop;
    // One record per account, moved to the end: the newest trimming shows.
    Statement(db_, "DELETE FROM audit WHERE uid = ? AND operation = 'trimmed'").with(uid).run();
    const auto now = qormgr::Timestamp::now();
    Statement(db_,
              "INSERT INTO audit(time_sec, time_nsec, uid, user, operation, service, instance, "
              "target) VALUES (?, ?, ?, ?, ?, '', '', ?)")
        .with(now.sec, now.nsec, uid, nonempty(trim.user), kTrimmed, std::to_string(trim.total))
        .run();
    trimmed.push_back(std::move(trim));
  }
  return trimmed;
}

std::vector<AuditEntry> AuditTrail::entries(const AuditQuery &query) {
  // One read transaction covers the table check and the query, so both see the same state of the
  // database.
  Transaction txn(db_, Transaction::Kind::Read);
  std::vector<AuditEntry> out;
  {
    Statement known(db_,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'audit'");
    if (!known.step() || known.integer(0) == 0) return out;
  }
  std::string service, instance;
  // These flags switch off parts of the WHERE clause. No object matches every row; a service
  // without an instance matches its own rows and those of all its instances; an instance matches
  // both columns.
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
  // Without a start time the smallest integer lets every row through; a given one is inclusive, in
  // whole seconds.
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

std::vector<AuditTrim> run_audited(qormgr::Repository &repository, const Identity &who,
                                   const ChangeRequest &request, std::int64_t limit,
                                   const std::function<void()> &change) {
  // Opened before the first read, so the old values, the change and its audit rows belong
  // together. If the change or the recording throws, the commit is not reached.
  Transaction txn(repository.database(), Transaction::Kind::Write);
  bool compare = request.compare_properties || !request.properties.empty();
  PropertyMap before, after;
  if (compare) before = stored_properties(repository, request.object);
  change();
  if (compare) after = stored_properties(repository, request.object);

  AuditEntry common;
  // Taken once, after the change, so all entries of one request carry the same time.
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
  // Properties named by the request get an entry even when their value stayed the same.
  for (const auto &path : request.properties) add(path);
  // The first loop finds changed and removed properties, the second only added ones. From x=1, y=2
  // to y=3, z=4 it records x without a new value, y from 2 to 3, and z without an old value.
  // describe_change never sets this flag together with named properties, so no path is recorded
  // twice.
  if (request.compare_properties) {
    for (const auto &[path, value] : before)
      if (find(after, path) != value) add(path);
    for (const auto &[path, value] : after)
      if (!before.count(path)) add(path);
  }
  // An operation that touched no property, such as a restart, still leaves one entry, without
  // property or values.
  if (entries.empty()) entries.push_back(common);
  auto trimmed = AuditTrail(repository.database()).record(entries, limit);
  txn.commit();
  return trimmed;
}

}  // namespace qormgr
