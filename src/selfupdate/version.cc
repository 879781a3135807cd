#include "selfupdate/version.h"

#include <charconv>

#include "base/text.h"

namespace ombrelyte::selfupdate {
namespace {

std::optional<std::int64_t> parsePart(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ParsedVersion> parseVersion(std::string_view text) {
  text = trimSpace(text);
  ParsedVersion version{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (count == version.size()) return std::nullopt;
    const auto value = parsePart(text.substr(0, dot));
    if (!value) return std::nullopt;
    version[count++] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count < 2) return std::nullopt;
  return version;
}

bool isNewerVersion(std::string_view current, std::string_view candidate) {
  const auto next = parseVersion(candidate);
  if (!next) return false;
  const auto now = parseVersion(current);
  if (!now) return true;
  return *next > *now;
}

}  // namespace ombrelyte::selfupdate
