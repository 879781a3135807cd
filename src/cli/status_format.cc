#include "cli/status_format.h"

#include "core/config.h"

namespace ombrelyte::cli {
namespace {

// How much of a key the report shows: the prefix and four bytes of the secret part.
constexpr std::size_t kShownKeyBytes = 11;

}  // namespace

std::string maskApiKey(std::string_view key) {
  if (key.empty()) return "(leer)";
  if (key.starts_with(kApiKeyPrefix) && key.size() > kShownKeyBytes) {
    return std::string(key.substr(0, kShownKeyBytes)) + "…";
  }
  return "(gesetzt)";
}

std::string onOff(bool on) { return on ? "an" : "aus"; }

std::string joinNonEmpty(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined += text;
  }
  return joined;
}

std::string formatTime(const std::optional<ZonedTime>& time) {
  if (!time) return "—";
  return formatLocal(time->utc);
}

}  // namespace ombrelyte::cli
