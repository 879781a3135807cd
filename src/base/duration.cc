#include "base/duration.h"

#include <cstdint>

namespace ombrelyte {

std::string durationText(std::chrono::seconds d) {
  // Unsigned, so that the most negative count has a magnitude too.
  std::uint64_t total = static_cast<std::uint64_t>(d.count());
  std::string sign;
  if (d.count() < 0) {
    sign = "-";
    total = 0 - total;
  }
  const std::uint64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

}  // namespace ombrelyte
