#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ombrelyte {

// The prefix the update service puts in front of its API keys; account passwords lack it.
inline constexpr std::string_view kApiKeyPrefix = "ombrel_";

// The shortest update interval a configuration may ask for.
inline constexpr std::int64_t kMinIntervalMinutes = 1;
// The longest interval the daemon can wait: the largest whose nanosecond count fits a signed
// 64-bit integer (about 292 years). Validation leaves it to the daemon, since `once` does not
// wait.
inline constexpr std::int64_t kMaxIntervalMinutes = 153722867;

// What the daemon and the one-shot command run with. Field order is the key order of the
// written file.
struct Config {
  std::string hostname;
  std::string apiKey;
  std::int64_t updateIntervalMinutes = 5;
  bool enableIpv4 = true;
  bool enableIpv6 = false;
  // Missing (decoded from null) differs from empty only in how the file is written.
  json::OptionalList ipv4DiscoveryUrls;
  json::OptionalList ipv6DiscoveryUrls;
  // Whether the daemon listens for its gateways' announcements (UDP port 5350). Written only
  // when switched off, so that every other file keeps its seven keys.
  bool enableGatewayAnnouncements = true;

  bool operator==(const Config&) const = default;

  // Decodes one JSON object over the defaults. On error this record is left as it was and
  // the decoder's error is returned.
  Status decodeJson(std::string_view text);
  // The file form: two-space indentation, the seven keys (and enableGatewayAnnouncements when
  // it is off), no final newline.
  std::string encodeJson() const;

  // The first rule that fails, as a finished German sentence, or nothing.
  Status validate() const;
};

// The defaults, with fresh URL lists.
Config defaultConfig();

}  // namespace ombrelyte
