// A thin layer over SQLite: a connection, prepared statements with bound
// parameters, and transactions that roll back unless committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qormgr {

// The repository file cannot be read or written (damaged, read-only, locked,
// full); nothing that was committed is lost.
class RepositoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database {
 public:
  explicit Database(const std::string &path);
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  sqlite3 *handle() const { return db_; }
  const std::string &path() const { return path_; }
  void exec(const char *sql);
  [[noreturn]] void fail(int code) const;

  // Statements are prepared once per SQL text and kept for the next use:
  // preparing costs more than most of the statements themselves. A statement
  // in use is its user's alone; one taken while another of the same text is
  // in use is prepared anew.
  sqlite3_stmt *take_prepared(std::string_view sql);
  void give_back(sqlite3_stmt *stmt) noexcept;

  // The next transaction begun changes running state only, never
  // configuration: its commit does not wait for the disk (it survives a
  // crash of the process, not of the machine). Every other commit waits once.
  // Ignored while a transaction is open (its commit decides).
  void relax_next_transaction() {
    if (sqlite3_get_autocommit(db_)) relaxed_ = true;
  }
  bool take_relaxed() { return std::exchange(relaxed_, false); }
  // A transaction is open (SQLite may roll one back by itself after a
  // storage failure).
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // Reads every page of the file (quick_check): RepositoryError when it is
  // damaged. Opening reads only what it needs; a connection that is to
  // write asks for the whole check before its first write (check_first),
  // so a damaged file is refused before anything in it changes.
  void check_whole_file();
  void check_before_first_write() { check_first_ = true; }
  bool check_first() const { return check_first_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  sqlite3 *db_ = nullptr;
  std::string path_;
  bool relaxed_ = false;
  bool check_first_ = false;
  std::mutex prepared_lock_;
  std::unordered_map<std::string, sqlite3_stmt *, TextHash, std::equal_to<>> prepared_;
};

class Statement {
 public:
  Statement(Database &db, const char *sql);
  ~Statement();
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  Statement &bind(int index, std::string_view text);
  Statement &bind(int index, const char *text) { return bind(index, std::string_view(text)); }
  Statement &bind(int index, const std::string &text) {
    return bind(index, std::string_view(text));
  }
  Statement &bind(int index, std::int64_t value);
  Statement &bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement &bind(int index, unsigned value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement &bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement &bind(int index, std::nullopt_t);
  Statement &bind_blob(int index, std::string_view bytes);
  template <class T>
  Statement &bind(int index, const std::optional<T> &value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Statement &with(const Args &...args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // True while there is a row to read.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::string text(int column) const;
  // The column's text in place: valid until the next step.
  std::string_view text_view(int column) const;
  std::optional<std::string> nullable_text(int column) const;
  std::string blob(int column) const;
  std::int64_t integer(int column) const;
  bool is_null(int column) const;

 private:
  Database &db_;
  sqlite3_stmt *stmt_ = nullptr;
};

// A write inside an open transaction is a savepoint: when it is not
// committed only its own part is rolled back, and the outer transaction
// decides whether the rest is kept. A read inside one is part of it.
class Transaction {
 public:
  enum class Kind { Read, Write };
  Transaction(Database &db, Kind kind);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  void commit();

 private:
  void finish() noexcept;
  Database &db_;
  bool open_ = true;
  bool nested_ = false;
  bool relaxed_ = false;
};

}  // namespace qormgr
