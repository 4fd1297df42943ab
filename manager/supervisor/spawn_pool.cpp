/*
 * Runs a batch of spawn() calls on the caller's thread and on helpers that sleep between batches.
 * spawn_all publishes the batch under mutex_, wakes the helpers and joins in; each thread claims
 * the next index until none is left. One batch runs at a time.
 */
#include "spawn_pool.hpp"

#include <cerrno>
#include <exception>

namespace qormgr::sup {

SpawnPool::SpawnPool(std::size_t threads) {
  // At least one, since own() takes the front scratch.
  for (std::size_t k = 0; k < std::max<std::size_t>(threads, 1); ++k)
    scratch_.push_back(std::make_unique<SpawnScratch>());
}

SpawnPool::~SpawnPool() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto &thread : helpers_) thread.join();
}

// Takes requests of the current batch until none is left.
void SpawnPool::work(SpawnScratch &scratch) {
  std::unique_lock lock(mutex_);
  while (requests_ && next_ < requests_->size()) {
    std::size_t k = next_++;
    // Copied under the lock and started without it, so that starts overlap.
    SpawnRequest request = (*requests_)[k];
    lock.unlock();
    request.scratch = &scratch;
    Spawned spawned;
    try {
      spawned = spawn(request);
    } catch (const std::exception &error) {
      spawned = {-1, error.what(), true};  // out of memory, most likely
    }
    lock.lock();
    (*results_)[k] = std::move(spawned);
  }
}

void SpawnPool::helper(std::size_t index) {
  unsigned long seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return quit_ || batch_ != seen; });
    if (quit_) return;
    seen = batch_;
    lock.unlock();
    work(*scratch_[index]);
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
  }
}

std::vector<Spawned> SpawnPool::spawn_all(std::vector<SpawnRequest> requests) {
  std::vector<Spawned> results(requests.size());
  // With 4 scratches, 1 request gives min(3, 0) = 0 helpers.
  std::size_t helpers = std::min(scratch_.size() - 1, requests.size() - (requests.empty() ? 0 : 1));
  if (helpers == 0) {
    for (std::size_t k = 0; k < requests.size(); ++k) {
      requests[k].scratch = &own();
      results[k] = spawn(requests[k]);
    }
    return results;
  }
  {
    std::lock_guard lock(mutex_);
    while (helpers_.size() < scratch_.size() - 1)
      helpers_.emplace_back([this, index = helpers_.size() + 1] { helper(index); });
    requests_ = &requests;
    results_ = &results;
    next_ = 0;
    // Every helper counts, even one that finds nothing left to take: requests_ and results_ point
    // at this call's locals, which must outlive the last reader.
    busy_ = helpers_.size();
    ++batch_;
  }
  wake_.notify_all();
  work(own());
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  requests_ = nullptr;
  results_ = nullptr;
  return results;
}

}  // namespace qormgr::sup
