#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrelyte {

// White space here is the Unicode kind: ASCII blanks and line ends, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, in UTF-8.

// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// The words of the text, split at runs of white space; none for a blank text.
std::vector<std::string_view> splitFields(std::string_view text);

// The text with ASCII letters in lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

}  // namespace ombrelyte
