#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrelyte {

// Unicode white space: the ASCII blanks and line ends, U+0085, U+00A0 and the other space
// separators of Unicode. Input is UTF-8; bytes that are not valid UTF-8 are never space.
std::string_view trimSpace(std::string_view text);

// Words separated by runs of white space (as above).
std::vector<std::string_view> splitFields(std::string_view text);

std::string toLowerASCII(std::string_view text);

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the byte there starts
// none (also for overlong forms, surrogates and values beyond U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace ombrelyte
