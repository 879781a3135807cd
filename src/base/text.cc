/*
 * Byte-level helpers for UTF-8 text that need no locale: trimming and splitting at white space,
 * ASCII case folding, sequence checks, hex output, escaping and strict integer parsing. Trimming
 * and splitting both rest on spaceAt(), which knows white space by its bytes, so they agree on
 * what a blank is. Their results are views into the caller's text, which has to outlive them,
 * while escaping and shortening build new strings.
 */
#include "base/text.h"

#include <charconv>

namespace ombrelyte {
namespace {

// Byte length of the white-space character at the start of `s`, or 0.
std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Byte length of the white-space character that ends `s`, or 0.
std::size_t spaceBefore(std::string_view s) {
  // Tries the last one, two and three bytes and wants an exact length match. For "a" followed by
  // E3 80 80, n = 1 and n = 2 find nothing and n = 3 matches.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = spaceAt(text)) text.remove_prefix(n);
  while (std::size_t n = spaceBefore(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = spaceAt(text.substr(i));
    if (n > 0) {
      // `start` is npos between words, so leading, trailing or repeated blanks give no empty
      // field.
      if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

bool isAlnumAscii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

// `i` must lie inside `s`, since the lead byte is read before any bounds check.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  // The smallest code point that needs n bytes; anything below it is an overlong form. C0 80
  // decodes to 0, which is under 0x80, and is refused.
  unsigned min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The mask leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. E2 82
  // AC starts with 0x2, grows to 0x82 and ends as 0x20AC.
  unsigned cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

char hexDigit(unsigned value, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  return (letters == HexCase::kUpper ? kUpper : kLower)[value & 0xF];
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  out += hexDigit(static_cast<unsigned>(byte) >> 4U, letters);
  out += hexDigit(byte, letters);
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&](unsigned char c) {
    out += "\\x";
    appendHexByte(out, c);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex(c);
      // Takes the second byte along, so C2 9B comes out as "\xc2\x9b" and the loop goes on behind
      // the pair.
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Also refuses a second sign: "+-5" would otherwise lose its plus below and be read as -5.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign; reading the minus with the digits lets the
  // most negative value fit.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond 64 bits, such as 9223372036854775808, shows up in `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string shortenForLog(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The mark comes on top of the limit: its three UTF-8 bytes make a cut text limit + 3 bytes
  // long.
  return std::string(text.substr(0, limit)) + "…";
}

}  // namespace ombrelyte
