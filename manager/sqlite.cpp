/*
 * Wraps a SQLite connection, its prepared statements and its transactions, turning result codes
 * into exceptions. A Statement borrows a prepared statement from the Database and hands it back
 * when destroyed, so that the next one with the same text need not prepare it again. A Transaction
 * rolls back unless commit() was reached, and becomes a savepoint when a write starts inside
 * another transaction. Statements and transactions refer to their Database and must end before it
 * does.
 */
#include "sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace qormgr {

Database::Database(const std::string &path) : path_(path) {
  // A new repository is its owner's alone, whatever the umask: made here
  // with mode 0600 (the journals SQLite makes beside it take its mode).
  const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A failure is not reported here: the file may simply exist already, in which case its mode is
  // left alone. The SQLite open that follows reports a path that cannot be used.
  if (made >= 0) {
    (void)::fchmod(made, 0600);
    ::close(made);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before closing because it belongs to the handle. Closing has to happen
    // here, as the destructor does not run when a constructor throws.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw RepositoryError(path + ": cannot open the repository: " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Another process may hold the write lock for a moment.
  sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() {
  // Statements go first, since sqlite3_close() refuses to close a connection that still has some.
  // A null entry is harmless to finalize.
  for (auto &[sql, stmt] : prepared_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

// Lends out the kept statement and leaves its slot null. A second Statement with the same text
// meanwhile finds the slot empty and gets a freshly prepared one.
sqlite3_stmt *Database::take_prepared(std::string_view sql) {
  {
    std::lock_guard guard(prepared_lock_);
    auto found = prepared_.find(sql);
    if (found != prepared_.end() && found->second != nullptr)
      return std::exchange(found->second, nullptr);
  }
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail(rc);
  }
  return stmt;
}

// Reset ends the query and its hold on the database; clearing the bindings keeps old values from
// reaching the next user. If another statement with this text already fills the slot, this one is
// finalized.
void Database::give_back(sqlite3_stmt *stmt) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  try {
    // Kept under the text it was prepared from, which it holds itself.
    std::lock_guard guard(prepared_lock_);
    auto &slot = prepared_[std::string(sqlite3_sql(stmt))];
    if (slot == nullptr) {
      slot = stmt;
      return;
    }
  } catch (...) {
    // No room to keep it: it is prepared again next time.
  }
  sqlite3_finalize(stmt);
}

// Throws in each case, so callers need no return after it. The default case reads the connection's
// latest message, so it must be called before another SQLite call replaces that.
void Database::fail(int code) const {
  std::string reason;
  // Extended codes carry the primary code in their low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is
  // 5, SQLITE_BUSY.
  switch (code & 0xff) {
    case SQLITE_READONLY:
      reason = "the repository is read-only";
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      reason = "the repository is locked by another process";
      break;
    case SQLITE_NOTADB:
      reason = "the file is not a repository (not a database); it was left untouched";
      break;
    case SQLITE_CORRUPT:
      reason = "the repository file is damaged; it was left untouched";
      break;
    case SQLITE_FULL:
      reason = "the disk is full";
      break;
    case SQLITE_CANTOPEN:
      reason = "the repository cannot be opened";
      break;
    case SQLITE_NOMEM:
      throw std::bad_alloc();
    default:
      reason = sqlite3_errmsg(db_);
      break;
  }
  throw RepositoryError(path_ + ": " + reason);
}

// An intact file yields the single row "ok". The flag is cleared only on success, so after a
// failure the next outermost write transaction checks again.
void Database::check_whole_file() {
  Statement check(*this, "PRAGMA quick_check(1)");
  if (!check.step() || check.text(0) != "ok") fail(SQLITE_CORRUPT);
  check_first_ = false;
}

void Database::exec(const char *sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement::Statement(Database &db, const char *sql) : db_(db), stmt_(db.take_prepared(sql)) {}

Statement::~Statement() {
  db_.give_back(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the text may go away before the statement is
// stepped. Indexes start at 1.
Statement &Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) db_.fail(rc);
  return *this;
}

Statement &Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) db_.fail(rc);
  return *this;
}

Statement &Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) db_.fail(rc);
  return *this;
}

Statement &Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) db_.fail(rc);
  return *this;
}

// True means a row can be read, false that the statement is finished; other results throw.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

// The text is fetched before its length because fetching may convert the value and change its
// size. Null becomes an empty string; nullable_text() keeps the two apart.
std::string Statement::text(int column) const {
  auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

// The view points into SQLite's memory and ends with the next step() or with the Statement; copy
// it to keep it.
std::string_view Statement::text_view(int column) const {
  auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
  return bytes ? std::string_view(bytes,
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string_view();
}

std::optional<std::string> Statement::nullable_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::string Statement::blob(int column) const {
  auto *bytes = static_cast<const char *>(sqlite3_column_blob(stmt_, column));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

// Null reads as 0, so check is_null() first where the two differ.
std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// Inside an open transaction a write becomes a savepoint, while a read opens nothing and leaves
// commit() and the destructor without work.
Transaction::Transaction(Database &db, Kind kind) : db_(db) {
  if (db_.in_transaction()) {
    open_ = nested_ = kind == Kind::Write;
    if (nested_) Statement(db_, "SAVEPOINT nested").run();
    return;
  }
  // The whole file is checked before a write can touch it, and only for an outermost transaction.
  if (kind == Kind::Write && db_.check_first()) db_.check_whole_file();
  // The disk is waited for per connection, set outside a transaction.
  relaxed_ = db_.take_relaxed() && kind == Kind::Write;
  if (relaxed_) db_.exec("PRAGMA synchronous = NORMAL");
  try {
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
    // halfway through the changes.
    db_.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (...) {
    // The destructor will not run after this throw, so the disk setting has to be restored here.
    finish();
    throw;
  }
}

Transaction::~Transaction() {
  if (!open_) return;
  if (nested_) {
    // Fails harmlessly where SQLite already rolled the whole transaction back.
    sqlite3_exec(db_.handle(), "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
    return;
  }
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  finish();
}

// The open flag is cleared only after SQLite accepted the commit; if that throws, the destructor
// still rolls back. A second call does nothing.
void Transaction::commit() {
  if (!open_) return;
  if (nested_) {
    Statement(db_, "RELEASE nested").run();
    open_ = false;
    return;
  }
  db_.exec("COMMIT");
  open_ = false;
  finish();
}

// Must run after the transaction has ended, as SQLite does not change this setting within one.
// Calling it again is harmless because the flag is cleared.
void Transaction::finish() noexcept {
  if (relaxed_) sqlite3_exec(db_.handle(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  relaxed_ = false;
}

}  // namespace qormgr
