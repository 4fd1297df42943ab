#include "evx.h"
#include <gtest/gtest.h>
TEST(EvxSmoke, StringRoundTrip) {
  long before = evx_stats_live_values();
  evx_data_t *s = evx_data_new_string("hi");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->d_data.string, "hi");
  evx_data_free(s);
  EXPECT_EQ(evx_stats_live_values(), before);
}
