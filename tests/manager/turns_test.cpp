// Turns shared among accounts: one account's many waiters delay another's
// by one turn, not by all of theirs.
#include "turns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qormgr {
namespace {

TEST(FairTurns, EachAccountWaitingGetsTheNextTurnInRotation) {
  FairTurns turns;
  std::mutex mu;
  std::vector<std::int64_t> served;
  turns.acquire(1);  // a turn of account 1 is running
  std::vector<std::thread> callers;
  // Three more of account 1 wait, then one of root: in that order.
  for (std::int64_t uid : {1, 1, 1, 0}) {
    const std::size_t before = turns.waiting();
    callers.emplace_back([&, uid] {
      Turn turn(turns, uid);
      std::lock_guard lock(mu);
      served.push_back(uid);
    });
    while (turns.waiting() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  turns.release();
  for (auto &caller : callers) caller.join();
  EXPECT_EQ(served, (std::vector<std::int64_t>{1, 0, 1, 1}));
}

// A turn taken only if free: never while another holds the turn or waits
// for it, and given back at the end of its scope.
TEST(FairTurns, ATurnTakenIfFreeIsTakenOnlyWhenNobodyHoldsIt) {
  FairTurns turns;
  {
    Turn first(turns, Turn::IfFree{});
    EXPECT_TRUE(first.held());
    Turn second(turns, Turn::IfFree{});
    EXPECT_FALSE(second.held());
  }
  Turn again(turns, Turn::IfFree{});
  EXPECT_TRUE(again.held()) << "the first was given back, the second held nothing to give";
}

}  // namespace
}  // namespace qormgr
