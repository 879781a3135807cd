#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ombrelyte {

// The prefix the update service puts in front of its API keys; account passwords lack it.
inline constexpr std::string_view APIKeyPrefix = "ombrel_";
std::vector<std::string> DefaultIPv4DiscoveryURLs();
std::vector<std::string> DefaultIPv6DiscoveryURLs();

// A configuration problem as a finished German sentence; its text is exactly Message.
struct ConfigError {
  std::string Message;

  const std::string& Error() const { return Message; }
};

// printf-style: %s text, %d integer, %v an error's text (all passed as text here).
ConfigError configErrorf(std::string_view format, std::initializer_list<std::string> args);

// What the daemon and the one-shot command run with. Field order is the key order of the
// written file.
struct Config {
  std::string Hostname;
  std::string APIKey;
  std::int64_t UpdateIntervalMinutes = 5;
  bool EnableIPv4 = true;
  bool EnableIPv6 = false;
  // Missing (decoded from null) differs from empty only in how the file is written.
  json::OptionalList IPv4DiscoveryURLs;
  json::OptionalList IPv6DiscoveryURLs;

  bool operator==(const Config&) const = default;

  // Decodes one JSON object over the defaults. On error this record is left as it was and
  // the decoder's error is returned.
  Status UnmarshalJSON(std::string_view text);
  // The file form: two-space indentation, all seven keys, no final newline.
  std::string MarshalJSON() const;

  // The first rule that fails, or nothing.
  std::expected<void, ConfigError> Validate() const;
};

// The defaults, with fresh URL lists.
Config NewConfig();

}  // namespace ombrelyte
