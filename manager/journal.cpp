// Instance logs and the journal of changes other processes follow.
#include <utility>

#include "repository_internal.hpp"

namespace qormgr {

namespace {

// Counted in sequence numbers back from the newest: with a highest seq of 25000, entries up to
// 15000 may go and 15001 to 25000 stay.
constexpr std::int64_t kJournalKeep = 10000;

// A log with `lines` added, the oldest whole lines dropped past the limit.
std::string appended(std::string contents, const std::string &lines) {
  contents += lines;
  if (contents.size() > kLogLimit) {
    // The search starts where the last kLogLimit bytes begin, so whatever follows the newline
    // found is within the limit and starts a line. With a limit of 10 and 15 bytes, it starts at
    // offset 5; a newline at 7 leaves the 7 bytes from offset 8.
    auto cut = contents.find('\n', contents.size() - kLogLimit);
    contents.erase(0, cut == std::string::npos ? contents.size() - kLogLimit : cut + 1);
  }
  return contents;
}

}  // namespace

// Opens no transaction of its own, so inside a caller's transaction the entry is committed or
// rolled back with the change it describes. An empty aux is stored as NULL, which journal_after
// turns back into an empty string.
void Repository::journal(const std::string &kind, const EntityKey &key, State state,
                         const std::string &aux, Timestamp time, const std::string &reason) {
  Statement(db_,
            "INSERT INTO journal(kind, service, instance, state, aux, time_sec, time_nsec, reason) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .with(kind, key.service, key.instance, std::string(state_name(state)),
            aux.empty() ? std::optional<std::string>() : std::optional(aux), time.sec, time.nsec,
            reason)
      .run();
  // The newest entries stay, and so does what this process has not
  // published yet (a large import journals more than are kept).
  Statement(db_, "DELETE FROM journal WHERE seq <= (SELECT max(seq) FROM journal) - ? AND seq <= ?")
      .with(kJournalKeep, published_)
      .run();
}

// A batch opened inside another leaves the lines to the outer one.
Repository::LogBatch::LogBatch(Repository &repository)
    : repository_(repository), outer_(!repository.log_batch_) {
  if (outer_) repository_.log_batch_.emplace();
}

// Lines not handed on by write() are dropped here, so the outer batch must call write() before it
// goes out of scope.
Repository::LogBatch::~LogBatch() {
  if (outer_) repository_.log_batch_.reset();
}

void Repository::LogBatch::write() {
  if (!outer_) return;
  // An empty map is left in place, so the batch stays open and a second write() repeats nothing.
  // The lines go on through add_to_log, because append_log would only collect them again.
  auto pending = std::exchange(*repository_.log_batch_, {});
  for (const auto &[id, log] : pending) repository_.add_to_log(id, log.lines, log.last);
}

// The time is put into the text now, so a line held back in a batch or in log_pending still shows
// when it was appended.
void Repository::append_log(std::int64_t id, const std::string &line, Timestamp now) {
  auto text = "[ " + format_time(now) + " ] " + line + "\n";
  if (!log_batch_) return add_to_log(id, text, now);
  auto &pending = (*log_batch_)[id];
  pending.lines += text;
  pending.last = now;
}

void Repository::add_to_log(std::int64_t id, const std::string &lines, Timestamp now) {
  if (!logs_behind_) return write_log(id, lines, now);
  Statement(db_,
            "INSERT INTO temp.log_pending(entity_id, lines, mod_sec, mod_nsec) VALUES (?, ?, ?, ?)")
      .with(id, lines, now.sec, now.nsec)
      .run();
}

void Repository::write_logs_behind() {
  // This connection's own, in memory, and rolled back with the change that
  // added to it; lines of a deleted entity go with it (its id may be
  // taken again).
  db_.exec(
      "CREATE TEMP TABLE IF NOT EXISTS log_pending(seq INTEGER PRIMARY KEY, entity_id INTEGER "
      "NOT NULL, lines TEXT NOT NULL, mod_sec INTEGER NOT NULL, mod_nsec INTEGER NOT NULL);"
      "CREATE TEMP TRIGGER IF NOT EXISTS log_pending_gone AFTER DELETE ON main.entities BEGIN "
      "DELETE FROM log_pending WHERE entity_id = OLD.id; END");
  // Set only once the table and trigger exist: if creating them throws, add_to_log goes on writing
  // straight to the logs table.
  logs_behind_ = true;
}

std::map<std::int64_t, Repository::PendingLog> Repository::pending_logs(
    std::optional<std::int64_t> id) {
  std::map<std::int64_t, PendingLog> out;
  // Until write_logs_behind has run there may be no temp.log_pending to query.
  if (!logs_behind_) return out;
  Statement rows(db_, id ? "SELECT entity_id, lines, mod_sec, mod_nsec FROM temp.log_pending "
                           "WHERE entity_id = ? ORDER BY seq"
                         : "SELECT entity_id, lines, mod_sec, mod_nsec FROM temp.log_pending "
                           "ORDER BY seq");
  if (id) rows.with(*id);
  while (rows.step()) {
    // Rows come in seq order, so each entity's lines join in the order they were added and the
    // last row's time becomes the log's.
    auto &log = out[rows.integer(0)];
    log.lines += rows.text(1);
    log.last = {rows.integer(2), rows.integer(3)};
  }
  return out;
}

void Repository::write_pending_logs() {
  auto pending = pending_logs(std::nullopt);
  if (pending.empty()) return;
  db_.relax_next_transaction();
  // Writing the logs and emptying log_pending commit together. Apart, a failure between them could
  // lose the lines or append them a second time on the next run.
  Transaction txn(db_, Transaction::Kind::Write);
  for (const auto &[id, log] : pending) write_log(id, log.lines, log.last);
  db_.exec("DELETE FROM temp.log_pending");
  txn.commit();
}

void Repository::write_log(std::int64_t id, const std::string &lines, Timestamp now) {
  Statement row(db_, "SELECT contents FROM logs WHERE entity_id = ?");
  row.with(id);
  const std::string contents = appended(row.step() ? row.blob(0) : std::string(), lines);
  Statement(
      db_,
      "INSERT OR REPLACE INTO logs(entity_id, contents, mod_sec, mod_nsec) VALUES (?, ?, ?, ?)")
      .with(id)
      .bind_blob(2, contents)
      .bind(3, now.sec)
      .bind(4, now.nsec)
      .run();
}

LogView Repository::log(const EntityKey &key) {
  // One read transaction, so the id and the stored log come from the same state of the repository.
  Transaction txn(db_, Transaction::Kind::Read);
  auto id = entity_id(key);
  Statement row(db_, "SELECT contents, mod_sec, mod_nsec FROM logs WHERE entity_id = ?");
  row.with(id);
  LogView view;
  view.name = key.service + ":" + key.instance + ".log";
  // For example, service "system/cron" with instance "default" gives "system-cron:default.log".
  std::replace(view.name.begin(), view.name.end(), '/', '-');
  if (row.step()) {
    view.contents = row.blob(0);
    view.modtime = {row.integer(1), row.integer(2)};
    // With what is still to be written.
    for (const auto &[entity, log] : pending_logs(id)) {
      // Trimmed by the same rule as write_log, so the reader sees what the log will hold once
      // these lines are stored.
      view.contents = appended(std::move(view.contents), log.lines);
      view.modtime = log.last;
    }
  } else if (!key.is_instance()) {
    throw ServiceError("INVALID", "NONE", key.fmri() + " is not an instance");
  }
  return view;
}

std::int64_t Repository::last_journal_seq() {
  // max() over an empty table is NULL; coalesce makes it 0, and journal_after(0) then starts at
  // the first entry.
  Statement row(db_, "SELECT coalesce(max(seq), 0) FROM journal");
  return row.step() ? row.integer(0) : 0;
}

// Returns at most the 1000 oldest entries after seq. A caller that wants the rest asks again with
// the last seq it received, until nothing comes back.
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

}  // namespace qormgr
