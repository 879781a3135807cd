/*
 * Turns address texts into bytes and bytes back into one canonical text, so that two spellings of
 * the same address can be compared as strings. parseAddr picks the family by whether the text
 * holds a colon and hands it to parseIpv4 or parseIpv6. The validity checks and normalizeIp go
 * through parseAddr, so they accept the same texts.
 */
#include "core/ip_address.h"

#include <vector>

#include "base/text.h"

namespace ombrelyte {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `out` needs room for four bytes and may be partly written when the parse fails, so callers must
// drop it then.
bool parseIpv4(std::string_view text, std::uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && isDigit(text[digits])) {
      value = value * 10 + (text[digits] - '0');
      // Giving up at the fourth digit keeps `value` from overflowing, however long the run of
      // digits is.
      if (++digits > 3) return false;
    }
    // `text` still starts at the field's first digit, since the prefix is removed only below. So
    // "0" passes, while "01" and "256" fail.
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return false;
    out[field] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  return text.empty();
}

// Parses colon-separated groups into `groups` (two per dotted IPv4 tail when `v4Tail`
// allows one at the end). An empty text is no groups.
bool parseGroups(std::string_view text, bool v4Tail, std::vector<std::uint16_t>& groups) {
  // One side of "::" may be empty: "::1" has no head and "fe80::" has no tail.
  if (text.empty()) return true;
  for (;;) {
    const auto colon = text.find(':');
    const std::string_view field = text.substr(0, colon);
    if (colon == text.npos && v4Tail && field.find('.') != field.npos) {
      std::uint8_t v4[4];
      if (!parseIpv4(field, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    // An empty field means a stray single colon, as in "1:" or ":1". The limit of four digits
    // keeps the value within 16 bits, so the cast below loses nothing.
    if (field.empty() || field.size() > 4) return false;
    int value = 0;
    for (char c : field) {
      const int digit = hexValue(c);
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == text.npos) return true;
    text.remove_prefix(colon + 1);
  }
}

bool parseIpv6(std::string_view text, std::uint8_t* out) {
  std::vector<std::uint16_t> head, tail;
  const auto ellipsis = text.find("::");
  if (ellipsis == text.npos) {
    if (!parseGroups(text, true, head) || head.size() != 8) return false;
  } else {
    // Searching from one past the first match also finds an overlapping pair, so ":::" is refused
    // just like "1::2::3".
    if (text.find("::", ellipsis + 1) != text.npos) return false;
    // At most seven written groups leave "::" at least one zero group to stand for.
    if (!parseGroups(text.substr(0, ellipsis), false, head) ||
        !parseGroups(text.substr(ellipsis + 2), true, tail) || head.size() + tail.size() > 7) {
      return false;
    }
  }
  // The head fills from the front and the tail sits flush with the end, leaving zeros between
  // them: "2001:db8::1" sets groups 0, 1 and 7.
  std::vector<std::uint16_t> all(8, 0);
  std::copy(head.begin(), head.end(), all.begin());
  std::copy(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  return true;
}

std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::optional<IpAddr> parseAddr(std::string_view text) {
  IpAddr addr;
  if (text.find(':') == text.npos) {
    addr.is4 = true;
    if (!parseIpv4(text, addr.bytes.data())) return std::nullopt;
    return addr;
  }
  // A zone ("%eth0") is never acceptable, so it fails together with every other stray
  // character.
  if (!parseIpv6(text, addr.bytes.data())) return std::nullopt;
  return addr;
}

bool isValidIpv4(std::string_view text) {
  const auto addr = parseAddr(text);
  return addr && addr->is4;
}

bool isValidIpv6(std::string_view text) {
  const auto addr = parseAddr(text);
  return addr && !addr->is4;
}

std::optional<std::string> normalizeIp(std::string_view text) {
  const auto addr = parseAddr(text);
  if (!addr) return std::nullopt;
  const auto& b = addr->bytes;
  if (addr->is4) return dotted(b.data());
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, kMappedPrefix)) return "::ffff:" + dotted(&b[12]);

  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = b[2 * i] << 8 | b[2 * i + 1];
  // A run must beat length 1, so a lone zero group is never shortened, and the strict comparison
  // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    // At a non-zero group `j` has not moved, so the step of one is what keeps the loop going.
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment adds the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = groups[i] >> shift & 0xf;
      // Leading zeros are skipped, but the last digit is written regardless, so a zero group gives
      // "0".
      if (digit != 0 || started || shift == 0) {
        out += hexDigit(static_cast<unsigned>(digit));
        started = true;
      }
    }
  }
  return out;
}

std::string joinAddresses(std::string_view ipv4, std::string_view ipv6) {
  std::string out(ipv4);
  if (!out.empty() && !ipv6.empty()) out += " / ";
  out += ipv6;
  return out;
}

}  // namespace ombrelyte
