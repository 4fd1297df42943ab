// How long ago a time was, as qoradm prints it beside the time itself.
#include <gtest/gtest.h>

#include "times.hpp"

namespace {

TEST(Age, ReadsAsPeopleSayIt) {
  // A fixed time instead of the clock, so the results do not depend on when the test runs.
  const std::time_t now = 1'800'000'000;
  struct Case {
    long long ago;
    const char *text;
  };
  // Smaller units are cut off, not rounded: 3599 s is 59min. A second unit of zero is dropped, as
  // in "1h ago". A negative age lies ahead of now.
  const Case cases[] = {{0, "just now"},
                        {1, "1s ago"},
                        {59, "59s ago"},
                        {60, "1min ago"},
                        {3599, "59min ago"},
                        {3600, "1h ago"},
                        {3600 + 5 * 60, "1h 5min ago"},
                        {86399, "23h 59min ago"},
                        {86400, "1d ago"},
                        {2 * 86400 + 4 * 3600 + 59, "2d 4h ago"},
                        {-42, "in 42s"}};
  for (const auto &entry : cases)
    EXPECT_EQ(qoradm::age_text({static_cast<std::time_t>(now - entry.ago), 0}, now), entry.text)
        << entry.ago;
}

}  // namespace
