// The queue reports are recorded from: in order, without holding whoever
// hands a task over, and nothing handed over is lost at a drain or a stop.
#include "task_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace qormgr {
namespace {

TEST(TaskQueue, RunsInOrderWithoutHoldingTheCallerAndLosesNothing) {
  std::mutex seen_lock;
  std::vector<int> seen;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    TaskQueue queue;
    // The first task waits until the caller, who is not held, lets it go.
    queue.push([&, released]() noexcept { released.wait(); });
    for (int k = 0; k < 100; ++k)
      queue.push([&, k]() noexcept {
        std::lock_guard guard(seen_lock);
        seen.push_back(k);
      });
    {
      std::lock_guard guard(seen_lock);
      EXPECT_TRUE(seen.empty());
    }
    release.set_value();
    queue.drain();
    {
      std::lock_guard guard(seen_lock);
      ASSERT_EQ(seen.size(), 100u);
      for (int k = 0; k < 100; ++k) EXPECT_EQ(seen[k], k);
    }
    for (int k = 100; k < 200; ++k)
      queue.push([&, k]() noexcept {
        std::lock_guard guard(seen_lock);
        seen.push_back(k);
      });
  }  // the stop runs what is still queued
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen.back(), 199);
}

}  // namespace
}  // namespace qormgr
