// Turns at something one caller at a time, shared fairly among accounts:
// those waiting are served one account after another, each account's in
// the order they came, so one account with many waiting delays another by
// at most one turn of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace qormgr {

class FairTurns {
 public:
  // Waits for the turn of a caller of account `uid`.
  void acquire(std::int64_t uid) {
    std::unique_lock lock(mu_);
    if (!busy_) {
      busy_ = true;
      return;
    }
    const std::uint64_t ticket = next_ticket_++;
    auto &queue = waiting_[uid];
    if (queue.empty()) accounts_.push_back(uid);
    queue.push_back(ticket);
    granted_.wait(lock, [&] { return served_ == ticket; });
  }

  // Takes the turn if nobody holds it and nobody waits for it.
  bool try_acquire() {
    std::lock_guard lock(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }

  // Ends the turn: the next account in line goes next.
  void release() {
    std::lock_guard lock(mu_);
    if (accounts_.empty()) {
      busy_ = false;
      return;
    }
    const std::int64_t uid = accounts_.front();
    accounts_.pop_front();
    auto &queue = waiting_[uid];
    served_ = queue.front();
    queue.pop_front();
    if (queue.empty())
      waiting_.erase(uid);
    else
      accounts_.push_back(uid);  // its next waits for the others
    granted_.notify_all();
  }

  // Callers waiting now (for tests).
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto &[uid, queue] : waiting_) n += queue.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable granted_;
  bool busy_ = false;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t served_ = UINT64_MAX;
  std::map<std::int64_t, std::deque<std::uint64_t>> waiting_;
  std::deque<std::int64_t> accounts_;  // those with callers waiting, in serving order
};

// Holds a turn for its scope: waits for it, or (IfFree) takes it only if
// it is free at once.
class Turn {
 public:
  struct IfFree {};
  Turn(FairTurns &turns, std::int64_t uid) : turns_(turns), held_(true) { turns_.acquire(uid); }
  Turn(FairTurns &turns, IfFree) : turns_(turns), held_(turns.try_acquire()) {}
  ~Turn() {
    if (held_) turns_.release();
  }
  Turn(const Turn &) = delete;
  Turn &operator=(const Turn &) = delete;
  bool held() const { return held_; }

 private:
  FairTurns &turns_;
  const bool held_;
};

}  // namespace qormgr
