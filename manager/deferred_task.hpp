// Runs a task on a thread of its own a while after it was asked for, so
// that what many requests leave behind is done in one go, off their path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qormgr {

class DeferredTask {
 public:
  // `task` must not throw; it runs `delay` after the first ask() since it
  // last ran.
  DeferredTask(std::function<void()> task, std::chrono::milliseconds delay);
  // Stops the thread: a run under way finishes, one asked for is left to
  // the owner. Not called from inside the task.
  ~DeferredTask();
  DeferredTask(const DeferredTask &) = delete;
  DeferredTask &operator=(const DeferredTask &) = delete;

  void ask();

 private:
  void run();

  std::function<void()> task_;
  std::chrono::milliseconds delay_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qormgr
