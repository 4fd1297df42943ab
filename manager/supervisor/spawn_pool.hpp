// Starts a batch of processes from a few threads at once. A start waits
// for its child's exec (the child borrows this process's memory until
// then), so one thread starting a thousand units one after another adds up
// every exec's own time and every wait for the scheduler.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "process.hpp"

namespace qormgr::sup {

class SpawnPool {
 public:
  // The scratch of every thread is made now, while descriptor numbers are
  // still small; the helper threads start with the first batch that needs
  // them.
  explicit SpawnPool(std::size_t threads);
  ~SpawnPool();
  SpawnPool(const SpawnPool &) = delete;
  SpawnPool &operator=(const SpawnPool &) = delete;

  // The calling thread's scratch, for a single start.
  SpawnScratch &own() { return *scratch_.front(); }

  // spawn() of every request (its scratch is filled in here), the caller's
  // thread taking part; returns once every one is done, results in the
  // requests' order.
  std::vector<Spawned> spawn_all(std::vector<SpawnRequest> requests);

 private:
  void helper(std::size_t index);
  void work(SpawnScratch &scratch);

  std::vector<std::unique_ptr<SpawnScratch>> scratch_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool quit_ = false;
  unsigned long batch_ = 0;  // counts batches, so a helper takes each once
  std::size_t busy_ = 0;     // helpers still on the current batch
  // The current batch, guarded by mutex_.
  std::vector<SpawnRequest> *requests_ = nullptr;
  std::vector<Spawned> *results_ = nullptr;
  std::size_t next_ = 0;
};

}  // namespace qormgr::sup
