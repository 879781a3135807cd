#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelyte {

// Unicode white space: the ASCII blanks and line ends, U+0085, U+00A0 and the other space
// separators of Unicode. Input is UTF-8; bytes that are not valid UTF-8 are never space.
std::string_view trimSpace(std::string_view text);

// Words separated by runs of white space (as above).
std::vector<std::string_view> splitFields(std::string_view text);

// Locale-independent: only A-Z change; every other byte stays as it is.
char toLowerAscii(char c);
std::string toLowerAscii(std::string_view text);

// A-Z, a-z, 0-9.
bool isAlnumAscii(char c);

// Equal once A-Z are folded onto a-z; every other byte must match as it is.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the byte there starts
// none (also for overlong forms, surrogates and values beyond U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

enum class HexCase { kLower, kUpper };

// The hexadecimal digit of the low four bits of `value`.
char hexDigit(unsigned value, HexCase letters = HexCase::kLower);

// Appends `byte` as two hexadecimal digits.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);

// Outside text made safe for a log line or a printed message: a line feed becomes "\n" and
// every other control character (C0, DEL, and C1 in its UTF-8 form) "\xNN" per byte, so a
// peer can neither start a line of its own nor send terminal escape sequences.
std::string escapeControl(std::string_view text);

// The text cut to at most `limit` bytes for a log line, "…" appended when cut. The cut
// may split a multi-byte character.
std::string shortenForLog(std::string_view text, std::size_t limit);

// A decimal integer as people write it: an optional sign, then digits only, within 64 bits.
// Nothing for anything else (blanks, a base prefix, an exponent, a value out of range).
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace ombrelyte
