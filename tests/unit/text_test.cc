#include "core/text.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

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

}  // namespace
}  // namespace ombrelyte
