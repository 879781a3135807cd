/*
 * Checks how the arguments of the configure command become a set of options, without applying them
 * to a configuration. Options that were not given stay unset, so "not given" and "switched off"
 * remain different. Arguments are taken from left to right, and a later one replaces an earlier
 * one.
 */
#include "cli/configure.h"

#include <gtest/gtest.h>

#include <limits>

namespace ombrelyte::cli {
namespace {

TEST(ParseConfigureArgsTest, TheLastOccurrenceWins) {
  const auto options =
      parseConfigureArgs({"--ipv4", "--no-ipv4", "--ipv6", "--no-ipv6", "--ipv6", "--hostname",
                          "a.example.org", "--interval", "7", "--hostname", " b.example.org ",
                          "--interval", "9", "--api-key-stdin", "--test"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->ipv4, false);
  EXPECT_EQ(options->ipv6, true);
  EXPECT_EQ(options->hostname, " b.example.org ");  // trimmed only when applied
  EXPECT_EQ(options->interval, 9);
  EXPECT_TRUE(options->apiKeyStdin);
  EXPECT_TRUE(options->test);
}

TEST(ParseConfigureArgsTest, NothingGivenChangesNothing) {
  const auto options = parseConfigureArgs({});
  ASSERT_TRUE(options.has_value());
  // The optionals are tested for being set, so even --no-ipv4, which holds false, would count as
  // given here.
  EXPECT_FALSE(options->hostname || options->interval || options->ipv4 || options->ipv6 ||
               options->apiKeyStdin || options->test);
}

TEST(ParseConfigureArgsTest, AnOptionValueIsTheNextArgumentWhateverItIs) {
  // The first --hostname swallows "--ipv6" as its value, which is why ipv6 stays unset; the second
  // replaces that value with an empty one.
  const auto options = parseConfigureArgs({"--hostname", "--ipv6", "--hostname", ""});
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->hostname, "");
  EXPECT_FALSE(options->ipv6.has_value());
}

TEST(ParseConfigureArgsTest, IntervalNumbers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> minutes;
  };
  // The whole text must be one decimal number that fits 64 signed bits, with at most one sign.
  // Zero and negative numbers pass, since only the syntax is judged here.
  const Case cases[] = {
      {"10", 10},
      {"+10", 10},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"5m", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto options = parseConfigureArgs({"--interval", c.text});
    if (c.minutes) {
      ASSERT_TRUE(options.has_value()) << c.text;
      EXPECT_EQ(options->interval, c.minutes) << c.text;
    } else {
      ASSERT_FALSE(options.has_value()) << c.text;
      EXPECT_EQ(options.error(), "--interval braucht eine Minutenzahl.") << c.text;
    }
  }
}

}  // namespace
}  // namespace ombrelyte::cli
