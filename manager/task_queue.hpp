// Runs tasks on a thread of its own, one at a time in the order they were
// handed over: whoever hands one over goes on without waiting for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qormgr {

class TaskQueue {
 public:
  TaskQueue();
  // Runs what is still queued, then stops the thread. Not called from a task.
  ~TaskQueue();
  TaskQueue(const TaskQueue &) = delete;
  TaskQueue &operator=(const TaskQueue &) = delete;

  // `task` must not throw. Where it cannot be queued (no memory) it runs
  // here and now, so that none is lost and the order holds.
  void push(std::function<void()> task);
  // Returns once every task handed over before the call has run.
  void drain();

 private:
  void run();
  // Runs `task` with `guard` let go, marked busy meanwhile.
  void run_one(std::unique_lock<std::mutex> &guard, const std::function<void()> &task);

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qormgr
