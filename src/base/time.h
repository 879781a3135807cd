#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrelyte {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A wall-clock instant together with the UTC offset it is shown in. Two values are the same
// instant when their `utc` fields are equal, whatever their offsets.
struct ZonedTime {
  SysNanos utc{};
  std::int32_t offsetSeconds = 0;

  bool sameInstant(const ZonedTime& other) const { return utc == other.utc; }
};

// The offset of the local time zone at that instant.
std::int32_t localOffsetAt(SysNanos instant);

// RFC 3339 with up to nine fractional digits, trailing zeros of the fraction dropped (the
// fraction left out when zero), "Z" for a zero offset, else +hh:mm / -hh:mm.
std::string formatRfc3339(const ZonedTime& t);

// Reads what formatRfc3339 writes (any fraction of one to nine digits); nothing for any
// other text.
std::optional<ZonedTime> parseRfc3339(std::string_view text);

// Local time as "2024-03-07 08:05:09", for people.
std::string formatLocal(SysNanos instant);

}  // namespace ombrelyte
