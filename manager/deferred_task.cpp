/*
 * A thread of its own sleeps until ask(), waits out the delay, then runs the task with the lock
 * released. The flag is cleared before the task starts, so an ask() during the run brings another
 * run.
 */
#include "deferred_task.hpp"

namespace qormgr {

DeferredTask::DeferredTask(std::function<void()> task, std::chrono::milliseconds delay)
    : task_(std::move(task)), delay_(delay), thread_([this] { run(); }) {}

DeferredTask::~DeferredTask() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DeferredTask::ask() {
  {
    std::lock_guard guard(lock_);
    if (asked_) return;
    asked_ = true;
  }
  wake_.notify_one();
}

void DeferredTask::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return asked_ || stopping_; });
    // What else is asked for meanwhile joins this run.
    if (wake_.wait_for(guard, delay_, [&] { return stopping_; })) return;
    asked_ = false;
    guard.unlock();
    task_();
    guard.lock();
  }
}

}  // namespace qormgr
