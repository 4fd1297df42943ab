// The reorder window of watch over several hosts: events that arrive out of
// time order (one host's slower than another's) go out in time order, and
// none waits longer than its window behind an event that is due.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reorder.hpp"

namespace {

using qoradm::ReorderBuffer;
using Clock = ReorderBuffer<std::string>::Clock;
using std::chrono::milliseconds;

std::vector<std::string> drain_due(ReorderBuffer<std::string> &buffer, Clock::time_point now) {
  std::vector<std::string> out;
  while (auto item = buffer.take_due(now)) out.push_back(*item);
  return out;
}

TEST(ReorderBuffer, ALateArrivalWithAnEarlierTimeGoesOutFirst) {
  ReorderBuffer<std::string> buffer(milliseconds(250));
  const auto start = Clock::now();
  buffer.add(10, start, "a@10");
  buffer.add(30, start, "a@30");
  // b's event happened between a's two but reaches us 100 ms later.
  buffer.add(20, start + milliseconds(100), "b@20");
  EXPECT_EQ(drain_due(buffer, start + milliseconds(200)), std::vector<std::string>{});
  EXPECT_EQ(drain_due(buffer, start + milliseconds(260)), std::vector<std::string>{"a@10"});
  // a@30 has waited its window, but b@20 before it has not: a@30 waits too.
  EXPECT_EQ(*buffer.next_due(), start + milliseconds(350));
  EXPECT_EQ(drain_due(buffer, start + milliseconds(349)), std::vector<std::string>{});
  EXPECT_EQ(drain_due(buffer, start + milliseconds(350)),
            (std::vector<std::string>{"b@20", "a@30"}));
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(buffer.next_due());
}

TEST(ReorderBuffer, WithoutAWindowEverythingIsDueAsItArrivesAndTiesKeepTheirOrder) {
  ReorderBuffer<std::string> buffer(Clock::duration::zero());
  const auto now = Clock::now();
  buffer.add(5, now, "first");
  buffer.add(5, now, "second");
  EXPECT_EQ(drain_due(buffer, now), (std::vector<std::string>{"first", "second"}));
}

TEST(ReorderBuffer, AtTheEndWhatIsHeldGoesOutInTimeOrder) {
  ReorderBuffer<std::string> buffer(milliseconds(250));
  const auto now = Clock::now();
  buffer.add(3, now, "c");
  buffer.add(1, now, "a");
  buffer.add(2, now, "b");
  std::vector<std::string> out;
  while (auto item = buffer.take_first()) out.push_back(*item);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
