// Group commit: changes that writers submit at once share one transaction,
// so one wait for the disk makes a whole batch durable.
//
// The first writer to find nobody committing leads: it takes every change
// queued so far, runs each in a savepoint of its own under the manager's
// lock, commits once, lets the manager publish the batch, and wakes the
// writers, each with its own outcome. Changes that arrive meanwhile queue
// for the next batch, which one of them leads. A lone writer leads at once:
// nothing waits for company.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "sqlite.hpp"

namespace qormgr {

class GroupCommit {
 public:
  struct Change {
    // Runs in the batch's transaction, in a savepoint of its own, with the
    // lock held, on the leader's thread. An exception rolls back this
    // change alone and is what its writer gets. Where another change's
    // storage failure ends the whole transaction, the changes that had run
    // run again in the next one: `run` writes its outputs afresh each time.
    std::function<void()> run;
    // Once the batch is committed, before it is published (lock held).
    // What it throws is dropped: the change is durable.
    std::function<void()> committed;
    // Running state only: a batch of nothing else need not wait for the disk.
    bool relaxed = false;
  };

  // `begin` runs with the lock held before each batch's transaction (it
  // may throw: the batch fails); `publish` after it, committed or not.
  GroupCommit(Database &db, std::mutex &lock, std::function<void()> begin,
              std::function<void()> publish);
  GroupCommit(const GroupCommit &) = delete;
  GroupCommit &operator=(const GroupCommit &) = delete;

  // Runs `change` in the next batch and returns once that batch is
  // committed and published; throws the change's own failure, or the
  // batch's when its transaction could not begin or commit. Call without
  // the lock held.
  void submit(Change &change);

  struct Counts {
    std::uint64_t commits = 0;  // batches committed
    std::uint64_t changes = 0;  // changes committed in them
    std::uint64_t waiting = 0;  // changes queued for the next batch, now
  };
  Counts counts() const;

 private:
  struct Waiter {
    Change *change;
    std::exception_ptr failure;
    bool finished = false;  // its outcome is known (set by the leader alone)
    bool done = false;      // the writer may go (under mu_)
  };
  // With the lock held: runs `batch` to its end, every waiter finished.
  void run_batch(const std::vector<Waiter *> &batch) noexcept;
  // One transaction over `pending`; the waiters still to run when the
  // transaction was lost midway (none when it committed or failed).
  std::vector<Waiter *> attempt(const std::vector<Waiter *> &pending);

  Database &db_;
  std::mutex &lock_;
  std::function<void()> begin_;
  std::function<void()> publish_;

  mutable std::mutex mu_;  // a leaf: the queue and the leader's flag
  std::condition_variable wake_;
  std::vector<Waiter *> queue_;
  bool leading_ = false;
  Counts counts_;
};

}  // namespace qormgr
