#include "core/timeutil.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

TEST(FormatDurationTest, LeavesOutLeadingZeroUnits) {
  using std::chrono::seconds;
  EXPECT_EQ(formatDuration(seconds(0)), "0s");
  EXPECT_EQ(formatDuration(seconds(45)), "45s");
  EXPECT_EQ(formatDuration(seconds(300)), "5m0s");
  EXPECT_EQ(formatDuration(seconds(1800)), "30m0s");
  EXPECT_EQ(formatDuration(seconds(3600)), "1h0m0s");
  EXPECT_EQ(formatDuration(seconds(43200)), "12h0m0s");
  EXPECT_EQ(formatDuration(seconds(90061)), "25h1m1s");
}

}  // namespace
}  // namespace ombrelyte
