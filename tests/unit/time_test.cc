#include "base/time.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

using namespace std::chrono;

TEST(TimeUtilTest, FormatsFractionAndOffset) {
  const SysNanos base = sys_days(year(2024) / 3 / 7) + hours(8) + minutes(5) + seconds(9);
  EXPECT_EQ(formatRfc3339({base, 0}), "2024-03-07T08:05:09Z");
  EXPECT_EQ(formatRfc3339({base + milliseconds(120), 0}), "2024-03-07T08:05:09.12Z");
  EXPECT_EQ(formatRfc3339({base + nanoseconds(1), 7200}), "2024-03-07T10:05:09.000000001+02:00");
  EXPECT_EQ(formatRfc3339({base, -(5 * 3600 + 30 * 60)}), "2024-03-07T02:35:09-05:30");
}

TEST(TimeUtilTest, ParsesWhatItWritesAndKeepsTheOffset) {
  for (const char* text :
       {"2024-03-07T08:05:09Z", "2024-03-07T08:05:09.5+02:00", "1678-01-01T00:00:00Z",
        "2262-04-10T23:59:59.999999999Z", "2024-02-29T23:59:59.123456789-05:30"}) {
    auto t = parseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(formatRfc3339(*t), text);
  }
  auto a = parseRfc3339("2024-03-07T10:05:09+02:00");
  auto b = parseRfc3339("2024-03-07T08:05:09Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->sameInstant(*b));
  EXPECT_EQ(a->offsetSeconds, 7200);
}

// The first and last whole seconds read are 1677-09-21T00:12:45Z and 2262-04-11T23:47:15Z; an
// offset may carry the wall-clock time shown past either, and what is read must be written
// back as the same instant, in the same text.
TEST(TimeUtilTest, WritesBackEveryInstantItReadsAtTheEndsOfTheRange) {
  for (const char* text :
       {"2262-04-11T23:47:19+21:00", "2262-04-11T23:47:15.999999999Z",
        "2262-04-12T23:46:15.5+23:59", "1677-09-21T00:12:45Z", "1677-09-21T00:12:45.000000001Z",
        "1677-09-20T00:13:45-23:59", "1677-09-20T03:12:45.25-21:00"}) {
    const auto t = parseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(formatRfc3339(*t), text);
  }
  for (const char* text : {"2262-04-11T23:47:16Z", "2262-04-12T23:46:16+23:59",
                           "1677-09-21T00:12:44.999999999Z", "1677-09-20T00:13:44-23:59"}) {
    EXPECT_FALSE(parseRfc3339(text)) << text;
  }
}

TEST(TimeUtilTest, RejectsOtherTexts) {
  for (const char* text :
       {"", "yesterday", "2024-03-07", "2024-03-07 08:05:09Z", "2024-03-07T08:05:09",
        "2024-02-30T08:05:09Z", "2024-03-07T24:00:00Z", "2024-03-07T08:05:09.Z",
        "2024-03-07T08:05:09.1234567890Z", "2024-03-07T08:05:09+0200", "2024-03-07T08:05:09z",
        "0999-01-02T03:04:05Z", "2262-04-12T00:00:00Z", "2024-03-07T08:05:09Zx"}) {
    EXPECT_FALSE(parseRfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace ombrelyte
