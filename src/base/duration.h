#pragma once

#include <chrono>
#include <string>

namespace ombrelyte {

// A duration for log lines: hours, minutes and seconds with the unit letters h, m and s,
// leading zero units left out ("5m0s", "1h30m0s", "24h0m0s", "45s"). Fractions of a second
// are dropped; a negative duration gets a leading "-".
std::string durationText(std::chrono::seconds d);

}  // namespace ombrelyte
