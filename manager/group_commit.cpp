#include "group_commit.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace qormgr {
namespace {

// The failure being handled, as an exception of its own for one more
// writer: each rethrows it on its own thread. The storage's failures are
// copied; anything else is shared.
std::exception_ptr own_copy() {
  try {
    throw;
  } catch (const RepositoryError &failure) {
    return std::make_exception_ptr(RepositoryError(failure.what()));
  } catch (const std::bad_alloc &) {
    return std::make_exception_ptr(std::bad_alloc());
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

GroupCommit::GroupCommit(Database &db, std::mutex &lock, std::function<void()> begin,
                         std::function<void()> publish)
    : db_(db), lock_(lock), begin_(std::move(begin)), publish_(std::move(publish)) {}

void GroupCommit::submit(Change &change) {
  Waiter me{&change};
  std::unique_lock queue(mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (leading_) {
      wake_.wait(queue);
      continue;
    }
    // Nobody is committing: this writer leads the batch of everything
    // queued, its own change among it.
    leading_ = true;
    std::vector<Waiter *> batch;
    batch.swap(queue_);
    queue.unlock();
    run_batch(batch);
    queue.lock();
    for (auto *waiter : batch) waiter->done = true;
    leading_ = false;
    wake_.notify_all();
  }
  if (me.failure) std::rethrow_exception(me.failure);
}

GroupCommit::Counts GroupCommit::counts() const {
  std::lock_guard guard(mu_);
  auto counts = counts_;
  counts.waiting = queue_.size();
  return counts;
}

void GroupCommit::run_batch(const std::vector<Waiter *> &batch) noexcept {
  auto fail_unfinished = [&] {
    for (auto *waiter : batch)
      if (!waiter->finished) {
        waiter->failure = own_copy();
        waiter->finished = true;
      }
  };
  try {
    std::lock_guard guard(lock_);
    try {
      if (begin_) begin_();
      for (auto pending = batch; !pending.empty();) pending = attempt(pending);
    } catch (...) {
      fail_unfinished();
    }
    try {
      if (publish_) publish_();
    } catch (...) {
      // The batch is committed (or not) whatever publishing makes of it.
    }
  } catch (...) {
    fail_unfinished();  // the lock could not be taken
  }
}

std::vector<GroupCommit::Waiter *> GroupCommit::attempt(const std::vector<Waiter *> &pending) {
  // The batch decides how it commits: without waiting for the disk only
  // when every change in it is running state.
  (void)db_.take_relaxed();
  if (std::all_of(pending.begin(), pending.end(),
                  [](const Waiter *waiter) { return waiter->change->relaxed; }))
    db_.relax_next_transaction();
  Transaction batch(db_, Transaction::Kind::Write);
  std::vector<Waiter *> ran;
  ran.reserve(pending.size());
  for (std::size_t k = 0; k < pending.size(); ++k) {
    Waiter *waiter = pending[k];
    waiter->failure = nullptr;
    try {
      Transaction change(db_, Transaction::Kind::Write);  // a savepoint in the batch's
      waiter->change->run();
      change.commit();
    } catch (...) {
      waiter->failure = std::current_exception();
    }
    if (!db_.in_transaction()) {
      // The batch's transaction is gone: SQLite rolled it back for a
      // storage failure of this change (or the change ended it). This
      // change has its outcome; the others go again in a new transaction.
      if (!waiter->failure)
        waiter->failure = std::make_exception_ptr(
            RepositoryError(db_.path() + ": a change ended the transaction it was part of"));
      waiter->finished = true;
      ran.insert(ran.end(), pending.begin() + static_cast<std::ptrdiff_t>(k) + 1, pending.end());
      return ran;
    }
    if (waiter->failure)
      waiter->finished = true;  // rolled back to its savepoint; the batch goes on
    else
      ran.push_back(waiter);
  }
  batch.commit();
  if (!ran.empty()) {
    std::lock_guard guard(mu_);
    counts_.commits++;
    counts_.changes += ran.size();
  }
  for (auto *waiter : ran) {
    waiter->finished = true;
    try {
      if (waiter->change->committed) waiter->change->committed();
    } catch (...) {
      // Committed: its answer stays a success.
    }
  }
  return {};
}

}  // namespace qormgr
