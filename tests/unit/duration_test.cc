/*
 * Pins the text that durationText gives for whole seconds, from zero and negative values to the
 * smallest 64-bit count.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace ombrelyte {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(DurationTextTest, WritesHoursMinutesAndSeconds) {
  struct Case {
    seconds in;
    std::string want;
  };
  // Units below the largest one are written even when zero, as in 2h0m5s. The smallest count has
  // no positive counterpart in 64 bits, so simply negating it would overflow.
  const Case cases[] = {
      {minutes(1), "1m0s"},
      {minutes(5), "5m0s"},
      {minutes(30), "30m0s"},
      {minutes(60), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(24), "24h0m0s"},
      {hours(12), "12h0m0s"},
      {seconds(45), "45s"},
      {seconds(0), "0s"},
      {hours(2) + seconds(5), "2h0m5s"},
      {minutes(153722867), "2562047h47m0s"},
      {seconds(-90), "-1m30s"},
      {seconds(std::numeric_limits<std::int64_t>::min()), "-2562047788015215h30m8s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace ombrelyte
