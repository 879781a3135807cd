/*
 * Checks how sha256Matches compares data with a digest given as text, and that it reports the
 * computed digest whether or not the two agree.
 */
#include "selfupdate/digest.h"

#include <gtest/gtest.h>

namespace ombrelyte::selfupdate {
namespace {

// SHA-256 of "abc".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Letter case, colons, dashes and white space around the digest do not matter. A blank inside it
// does, and so does a length other than 64 digits.
TEST(Sha256MatchesTest, NormalisesTheExpectedText) {
  struct Case {
    const char* name;
    std::string expected;
    bool match;
  };
  const Case cases[] = {
      {"plain", kAbc, true},
      {"upper_case_colons_blanks",
       " BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:"
       "00:15:AD ",
       true},
      {"dashes_anywhere",
       "ba7816bf-8f01cfea-414140de-5dae2223-b00361a3-96177a9c-b410ff61-f20015ad-", true},
      {"line_break_after", std::string(kAbc) + "\n", true},
      {"blank_inside_the_digest",
       "ba7816bf 8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false},
      {"one_character_short", std::string(kAbc).substr(1), false},
      {"one_character_more", std::string(kAbc) + "0", false},
      {"other_digest", std::string(64, '0'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const DigestCheck check = sha256Matches("abc", c.expected);
    EXPECT_EQ(check.match, c.match) << c.name;
    // Always lower case without separators, even when the expected text was written differently.
    EXPECT_EQ(check.actual, kAbc) << c.name;
  }
}

TEST(Sha256MatchesTest, DigestsEmptyAndBinaryData) {
  EXPECT_EQ(sha256Matches("", "").actual,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  const std::string binary("\0\xff\n", 3);
  const DigestCheck check = sha256Matches(binary, "");
  EXPECT_FALSE(check.match);
  // The reported digest, fed back in, must match.
  EXPECT_TRUE(sha256Matches(binary, check.actual).match);
}

}  // namespace
}  // namespace ombrelyte::selfupdate
