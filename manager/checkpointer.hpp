// Keeps a write-ahead log short without making any commit wait for it.
//
// Left to itself, SQLite copies the log back into the database inside the
// commit that passes a thousand pages (two waits for the disk), and the
// first commit after a complete copy starts the log over (one more wait).
// Here commits on the serving connection never copy: a thread with its
// own connection does (PASSIVE, so the writer is never blocked) once the
// log passes `threshold` pages or the writes pause, and then starts the log
// over itself with a one-page write on the serving connection, run through
// `exclusive` (which keeps every other writer of that connection out).
// Should the log pass `limit` pages anyway (copies that never catch up
// with a steady stream of commits), the copy runs through `exclusive` too:
// writers wait for it once; and at twice that (writers that never let the
// thread in), the committing thread copies itself, so the log stays
// bounded whatever happens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "sqlite.hpp"

namespace qormgr {

class Checkpointer {
 public:
  // Runs its argument while no other thread uses the serving connection.
  using Exclusive = std::function<void(const std::function<void()> &)>;
  struct Options {
    int threshold = 1000;                 // pages in the log that start a copy
    int limit = 4000;                     // pages past which the copy runs exclusively
    std::chrono::milliseconds idle{200};  // a pause in commits that starts one
  };
  // `serving` must be in WAL mode and outlive this object; it is not
  // destroyed from inside `exclusive`.
  Checkpointer(Database &serving, Exclusive exclusive, Options options);
  Checkpointer(Database &serving, Exclusive exclusive)
      : Checkpointer(serving, std::move(exclusive), Options{}) {}
  // Stops the thread (a copy under way finishes first) and gives the
  // serving connection SQLite's own checkpoints back.
  ~Checkpointer();
  Checkpointer(const Checkpointer &) = delete;
  Checkpointer &operator=(const Checkpointer &) = delete;

  // Pages in the log after the last commit, and how often the log was
  // started over (for tests and metrics).
  int log_pages() const;
  std::int64_t restarts() const;

 private:
  static int on_commit(void *self, sqlite3 *db, const char *schema, int pages);
  void run(sqlite3 *own);
  // Copies what the log holds into the database: the pages of the log
  // when all of it was, else -1.
  int copy(sqlite3 *own);
  // The log has grown by `threshold` pages since it was last copied.
  bool grown() const;
  void restart_log();

  Database &serving_;
  Exclusive exclusive_;
  Options options_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  // A copy outside `exclusive` under way (the thread's, or a commit's past
  // twice the limit), and its end.
  bool copying_ = false;
  std::condition_variable copy_over_;
  int pages_ = 0;
  int copied_ = 0;            // pages of the log in the database already
  std::int64_t commits_ = 0;  // of others than restart_log
  bool restarting_ = false;
  bool stopping_ = false;
  std::int64_t restarts_ = 0;
  std::chrono::steady_clock::time_point last_commit_;
  std::thread thread_;
};

}  // namespace qormgr
