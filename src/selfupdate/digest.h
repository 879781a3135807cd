#pragma once

#include <string>
#include <string_view>

namespace ombrelyte::selfupdate {

struct DigestCheck {
  bool match = false;
  // SHA-256 of the data as 64 lower-case hexadecimal characters, in both outcomes.
  std::string actual;
};

// Compares the data's SHA-256 with `expected` after removing every ":" and "-", then white
// space around it, and lowering its letter case; a text of any other length never matches.
DigestCheck sha256Matches(std::string_view data, std::string_view expected);

}  // namespace ombrelyte::selfupdate
