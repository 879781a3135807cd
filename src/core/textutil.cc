/*
 * Trims, splits and lower-cases UTF-8 text without decoding it. Trimming and splitting both rest
 * on spaceAt, which gives the byte length of a leading white-space character. The views they
 * return point into the caller's text, which must outlive them.
 */
#include "core/textutil.h"

namespace ombrelyte {
namespace {

// The length of the white-space character at the start of `s`, or 0.
std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  // Where plain char is signed, 0xC2 would read as -62 and miss its case label.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      // Third bytes 0x80 to 0x8A are U+2000 to U+200A; U+200B (0x8B) is not taken as space.
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// The length of the white-space character that ends `s`, or 0.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t len = 3; len >= 1; --len) {
    // The lengths must be equal: the tail " ab" starts with a one-byte space, not a three-byte
    // one, so it does not count.
    if (s.size() >= len && spaceAt(s.substr(s.size() - len)) == len) return len;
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
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (const std::size_t n = spaceAt(text.substr(i))) {
      // Leading or repeated white space leaves i equal to start, so no empty field is added.
      if (i > start) fields.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) fields.push_back(text.substr(start, i - start));
  return fields;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ombrelyte
