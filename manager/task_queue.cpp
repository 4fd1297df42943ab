/*
 * Passes tasks to one worker thread through a queue guarded by lock_. busy_ stands for a task
 * running while the lock is free, so an empty queue alone does not mean idle. On destruction the
 * worker leaves only once the queue is empty.
 */
#include "task_queue.hpp"

#include <new>
#include <utility>

namespace qormgr {

// thread_ is declared last, so the lock, queue and flags exist before run uses them.
TaskQueue::TaskQueue() : thread_([this] { run(); }) {}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TaskQueue::push(std::function<void()> task) {
  std::unique_lock guard(lock_);
  try {
    tasks_.push_back(std::move(task));
  } catch (const std::bad_alloc &) {
    // In order: after what is queued, before anything handed over later.
    idle_.wait(guard, [&] { return tasks_.empty() && !busy_; });
    run_one(guard, task);
    // Pushes made while busy_ was set may have left the worker asleep, and run_one signals only
    // idle_.
    wake_.notify_one();
    return;
  }
  wake_.notify_one();
}

void TaskQueue::run_one(std::unique_lock<std::mutex> &guard, const std::function<void()> &task) {
  busy_ = true;
  guard.unlock();
  task();
  guard.lock();
  busy_ = false;
  idle_.notify_all();
}

void TaskQueue::drain() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [&] { return tasks_.empty() && !busy_; });
}

void TaskQueue::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || (!tasks_.empty() && !busy_); });
    if (tasks_.empty()) {
      if (stopping_) return;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    run_one(guard, task);
  }
}

}  // namespace qormgr
