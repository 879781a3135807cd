/*
 * Pins how version texts are read and compared. parseVersion turns two to four dot-separated parts
 * into four numbers, or nothing when the text is unreadable, and isNewerVersion decides whether a
 * candidate beats the current version. The first suite runs as one named test per row, while the
 * second loops over a table in a single test.
 */
#include "selfupdate/version.h"

#include <gtest/gtest.h>

namespace ombrelyte::selfupdate {
namespace {

struct NewerCase {
  const char* name;
  const char* current;
  const char* candidate;
  bool newer;
};

class IsNewerVersionTest : public ::testing::TestWithParam<NewerCase> {};

TEST_P(IsNewerVersionTest, ComparesAsDocumented) {
  const NewerCase& c = GetParam();
  EXPECT_EQ(isNewerVersion(c.current, c.candidate), c.newer)
      << "current '" << c.current << "', candidate '" << c.candidate << "'";
}

// Missing places count as 0, so 0.10 equals 0.10.0. An unreadable candidate never wins, yet a
// readable one beats an unreadable current version. Places compare as numbers from the left:
// 0.010.001 is 0.10.1 and beats 0.10.0. The row names become test names, so they have to be unique
// and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , IsNewerVersionTest,
    ::testing::Values(NewerCase{"older", "0.10.0", "0.9.9", false},
                      NewerCase{"patch_newer", "0.10.0", "0.10.1", true},
                      NewerCase{"two_parts_equal", "0.10.0", "0.10", false},
                      NewerCase{"fourth_part_newer", "0.10.0", "0.10.0.1", true},
                      NewerCase{"blanks_around", "0.10.0", " 0.11.0 \n", true},
                      NewerCase{"prerelease_unreadable", "0.10.0", "1.0.0-rc1", false},
                      NewerCase{"leading_v_unreadable", "0.10.0", "v1.0.0", false},
                      NewerCase{"one_part", "0.10.0", "1", false},
                      NewerCase{"five_parts", "0.10.0", "1.2.3.4.5", false},
                      NewerCase{"negative_part", "0.10.0", "1.-2.0", false},
                      NewerCase{"unreadable_current", "dev", "0.0.1", true},
                      NewerCase{"both_unreadable", "dev", "next", false},
                      NewerCase{"numbers_not_text", "0.9.0", "0.10.0", true},
                      NewerCase{"leading_zeros", "0.10.0", "0.010.001", true},
                      NewerCase{"earlier_place_decides", "1.0.0", "0.99.99", false},
                      NewerCase{"largest_number", "0.10.0", "0.9223372036854775807", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct ParseCase {
  const char* text;
  std::optional<ParsedVersion> parsed;
};

TEST(ParseVersionTest, ReadsPartsSignsAndLimits) {
  // A sign is accepted as long as the number isn't below zero, so -0 reads as 0. The largest part
  // is 9223372036854775807, and one more makes the whole text unreadable instead of wrapping.
  // Blanks may surround the text but not sit inside it, and an empty part is refused.
  const ParseCase cases[] = {
      {"1.2", ParsedVersion{1, 2, 0, 0}},
      {"1.2.0.0", ParsedVersion{1, 2, 0, 0}},
      {"+1.-0.007", ParsedVersion{1, 0, 7, 0}},
      {"\t1.2.3.4 ", ParsedVersion{1, 2, 3, 4}},
      {"9223372036854775807.0", ParsedVersion{9223372036854775807, 0, 0, 0}},
      {"9223372036854775808.0", std::nullopt},
      {"-9223372036854775808.0", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"1.+.2", std::nullopt},
      {"1.2 .3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"1.0x10", std::nullopt},
      {"1.\xd9\xa3", std::nullopt},  // a digit outside ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseVersion(c.text), c.parsed) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace ombrelyte::selfupdate
