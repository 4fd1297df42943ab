#include "checkpointer.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace qormgr {

namespace {

// The checkpointer's own connection: it copies pages and writes nothing else.
sqlite3 *open_own(const Database &serving) {
  sqlite3 *own = nullptr;
  if (sqlite3_open_v2(serving.path().c_str(), &own, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = own ? sqlite3_errmsg(own) : "out of memory";
    sqlite3_close(own);
    throw RepositoryError(serving.path() + ": cannot open for checkpoints: " + message);
  }
  // A connection learns that the file keeps a log once it has read it.
  sqlite3_busy_timeout(own, 5000);
  sqlite3_stmt *mode = nullptr;
  const bool wal =
      sqlite3_prepare_v2(own, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW &&
      std::string_view(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0))) == "wal";
  sqlite3_finalize(mode);
  if (!wal) {
    sqlite3_close(own);
    throw RepositoryError(serving.path() + ": no write-ahead log to checkpoint");
  }
  return own;
}

}  // namespace

Checkpointer::Checkpointer(Database &serving, Exclusive exclusive, Options options)
    : serving_(serving), exclusive_(std::move(exclusive)), options_(options) {
  sqlite3 *own = open_own(serving_);
  // From here on the serving connection's commits only count pages.
  sqlite3_wal_hook(serving_.handle(), &Checkpointer::on_commit, this);
  thread_ = std::thread([this, own] {
    run(own);
    sqlite3_close(own);
  });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  copy_over_.notify_all();
  thread_.join();
  sqlite3_wal_autocheckpoint(serving_.handle(), 1000);
}

int Checkpointer::on_commit(void *self, sqlite3 *db, const char *schema, int pages) {
  auto *checkpointer = static_cast<Checkpointer *>(self);
  if (pages >= 2 * checkpointer->options_.limit) {
    // The thread cannot keep up (commits that never let it in): this
    // commit copies, as SQLite's own checkpoints would, once a copy of the
    // thread's is over (which holds no lock of the committer's), so the
    // log is all copied and the next commit starts it over.
    {
      std::unique_lock guard(checkpointer->lock_);
      checkpointer->copy_over_.wait(guard, [&] { return !checkpointer->copying_; });
      checkpointer->copying_ = true;
    }
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
      std::lock_guard guard(checkpointer->lock_);
      checkpointer->copying_ = false;
    }
    checkpointer->copy_over_.notify_all();
  }
  bool wake = false;
  {
    std::lock_guard guard(checkpointer->lock_);
    if (pages < checkpointer->pages_) checkpointer->copied_ = 0;  // the log started over
    checkpointer->pages_ = pages;
    if (!checkpointer->restarting_) {
      checkpointer->commits_++;
      checkpointer->last_commit_ = std::chrono::steady_clock::now();
    }
    wake = checkpointer->grown();
  }
  if (wake) checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

bool Checkpointer::grown() const {
  return pages_ >= copied_ + options_.threshold;
}

int Checkpointer::log_pages() const {
  std::lock_guard guard(lock_);
  return pages_;
}

std::int64_t Checkpointer::restarts() const {
  std::lock_guard guard(lock_);
  return restarts_;
}

int Checkpointer::copy(sqlite3 *own) {
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  // Busy: another checkpoint is under way; anything else is tried again
  // on the next round (the log only grows meanwhile).
  return rc == SQLITE_OK && log >= 0 && copied == log ? log : -1;
}

void Checkpointer::restart_log() {
  // A write whose transaction starts with the whole log copied starts the
  // log over: the one page SQLite keeps for the application, rewritten with
  // its own value. It waits for the disk once (the new log's header), here
  // rather than in the next commit.
  serving_.relax_next_transaction();
  Transaction txn(serving_, Transaction::Kind::Write);
  std::int64_t version = 0;
  {
    Statement read(serving_, "PRAGMA user_version");
    if (read.step()) version = read.integer(0);
  }
  serving_.exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
  txn.commit();
}

void Checkpointer::run(sqlite3 *own) {
  std::unique_lock guard(lock_);
  std::int64_t copied_commits = 0;  // also those made before this thread ran
  for (;;) {
    wake_.wait_for(guard, options_.idle, [&] { return stopping_ || grown(); });
    if (stopping_) return;
    const bool idle = commits_ != copied_commits &&
                      std::chrono::steady_clock::now() - last_commit_ >= options_.idle;
    if (!idle && !grown()) continue;
    if (copying_) {  // a commit copies now
      copy_over_.wait(guard, [&] { return !copying_ || stopping_; });
      continue;
    }
    const auto before = commits_;
    const bool over_limit = pages_ >= options_.limit;
    copying_ = true;
    guard.unlock();
    int whole = copy(own);
    {
      std::lock_guard over(lock_);
      copying_ = false;
    }
    copy_over_.notify_all();
    // Nothing committed while copying: the log can start over at once.
    auto quiet = [&] {
      std::lock_guard check(lock_);
      return commits_ == before;
    };
    bool restarted = false;
    if ((whole >= 0 && quiet()) || over_limit) {
      try {
        exclusive_([&] {
          // A commit slipped in: the log starts over on another round,
          // unless it is too long to wait for one (then copied with every
          // writer held back, once).
          if (whole < 0 || !quiet()) {
            if (!over_limit) return;
            whole = copy(own);
            if (whole < 0) return;
          }
          {
            std::lock_guard mark(lock_);
            restarting_ = true;
          }
          try {
            restart_log();
          } catch (...) {
            // The next commit starts the log over instead.
          }
          std::lock_guard mark(lock_);
          restarting_ = false;
          restarted = pages_ <= 1;
          if (restarted) restarts_++;
        });
      } catch (...) {
        // Tried again next round.
      }
    }
    guard.lock();
    if (whole >= 0) {
      copied_commits = before;
      if (!restarted) copied_ = std::max(copied_, whole);
    }
  }
}

}  // namespace qormgr
