#include "base/text.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpace) {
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

TEST(TextTest, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitFields("good 192.0.2.7"), (V{"good", "192.0.2.7"}));
  EXPECT_EQ(splitFields("  good\r\n\u00a0second line "), (V{"good", "second", "line"}));
  EXPECT_EQ(splitFields(" \n "), V{});
  EXPECT_EQ(toLowerAscii("GooD Ä"), "good Ä");
}

TEST(TextTest, ComparesFoldingOnlyASCIILetters) {
  EXPECT_TRUE(equalFoldAscii("2001:DB8::A", "2001:db8::a"));
  EXPECT_TRUE(equalFoldAscii("", ""));
  EXPECT_FALSE(equalFoldAscii("ab", "abc"));
  EXPECT_FALSE(equalFoldAscii("@[", "`{"));  // the neighbours of A-Z and a-z
  EXPECT_FALSE(equalFoldAscii("Ä", "ä"));
}

TEST(EscapeControlTest, EscapesEveryControlCharacterAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"good 192.0.2.7", "good 192.0.2.7"},
      {"a\nb", "a\\nb"},
      {"<3>x\r\n", "<3>x\\x0d\\n"},
      {std::string("\x00\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},  // C1 CSI in UTF-8
      {"Grüße — ok", "Grüße — ok"},
      {"\xc2", "\xc2"},  // a lone lead byte is no control character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControl(in), want) << in;
}

TEST(ShortenForLogTest, CutsAtByteLimit) {
  EXPECT_EQ(shortenForLog(std::string(64, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(shortenForLog(std::string(65, 'a'), 64), std::string(64, 'a') + "…");
  EXPECT_EQ(shortenForLog("", 64), "");
  // Cut inside the two-byte "ä".
  EXPECT_EQ(shortenForLog(std::string(63, 'a') + "ä", 64), std::string(63, 'a') + "\xc3…");
}

}  // namespace
}  // namespace ombrelyte
