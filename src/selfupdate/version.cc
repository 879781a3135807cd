/*
 * Turns dotted version text into a fixed array of four numbers, so that comparing two versions is
 * the array's own element-by-element comparison: 1.10 becomes {1, 10, 0, 0} and beats 1.9.5, which
 * plain text order would get wrong.
 */
#include "selfupdate/version.h"

#include "base/text.h"

namespace ombrelyte::selfupdate {
namespace {

// A part may carry a sign, but only zero may be negative.
std::optional<std::int64_t> parsePart(std::string_view part) {
  const std::optional<std::int64_t> value = parseInt64(part);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ParsedVersion> parseVersion(std::string_view text) {
  text = trimSpace(text);
  ParsedVersion version{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Checked before the write below, so a fifth part ends the parse instead of running past the
    // array.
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
