#include "core/textutil.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

TEST(TextUtilTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" 198.51.100.4\r\n", "198.51.100.4"},
      {"\t\v\f x \n", "x"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\u2000\u200ax y\u202f\u205f\u1680", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
      {"  \n", ""},
      {"", ""},
      {"a\xc2", "a\xc2"},  // a cut character is left alone
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(TextUtilTest, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitFields("good 192.0.2.7"), (V{"good", "192.0.2.7"}));
  EXPECT_EQ(splitFields("  good\r\n\u00a0second line "), (V{"good", "second", "line"}));
  EXPECT_EQ(splitFields(" \n "), V{});
  EXPECT_EQ(asciiLower("GooD Ä"), "good Ä");
}

}  // namespace
}  // namespace ombrelyte
