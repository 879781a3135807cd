#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrelyte::selfupdate {

// A release version: four non-negative numbers, compared from the first to the fourth.
using ParsedVersion = std::array<std::int64_t, 4>;

// Two to four dot-separated decimal numbers, white space around the text ignored; each part
// an optional "+" or "-" and at least one ASCII digit, fitting a signed 64-bit integer and
// not negative ("-0" is 0). Missing places are 0, so 1.2 and 1.2.0.0 are the same version.
// Anything else ("1..2", "v1.0", "1.0.0-rc1", "1", "1.2.3.4.5") is no version.
std::optional<ParsedVersion> parseVersion(std::string_view text);

// Contract: true when `candidate` is a version newer than `current`. An unreadable candidate
// is never newer; any readable candidate is newer than an unreadable current version.
bool isNewerVersion(std::string_view current, std::string_view candidate);

}  // namespace ombrelyte::selfupdate
