#include "cli/status_format.h"

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte::cli {
namespace {

// How much of a key the report shows: the prefix and four bytes of the secret part.
constexpr std::size_t kShownKeyBytes = 11;

std::string onOff(bool on) { return on ? "an" : "aus"; }

}  // namespace

std::string maskApiKey(std::string_view key) {
  if (key.empty()) return "(leer)";
  if (key.starts_with(kApiKeyPrefix) && key.size() > kShownKeyBytes) {
    return std::string(key.substr(0, kShownKeyBytes)) + "…";
  }
  return "(gesetzt)";
}

std::string configSummary(const Config& config, ApiKeyLine apiKey) {
  std::string lines = "  Hostname:  " + config.hostname + "\n";
  if (apiKey == ApiKeyLine::kMasked) lines += "  API-Key:   " + maskApiKey(config.apiKey) + "\n";
  return lines + "  Intervall: " + std::to_string(config.updateIntervalMinutes) + " min\n" +
         "  IPv4:      " + onOff(config.enableIpv4) + "\n" +
         "  IPv6:      " + onOff(config.enableIpv6) + "\n";
}

std::string hooksReport(const std::string& dir, const HookDirScan& scan) {
  switch (scan.dir) {
    case HookDirScan::Dir::kMissing:
      return "Hooks: keine (" + dir + " fehlt)\n";
    case HookDirScan::Dir::kRefused:
      return "Hooks: keine — " + dir + " übersprungen: " + scan.refusal + "\n";
    case HookDirScan::Dir::kUsable:
      break;
  }
  if (scan.hooks.empty() && scan.skipped.empty()) return "Hooks: keine (" + dir + " ist leer)\n";
  std::string block = "Hooks: " + dir + "\n";
  for (const FoundHook& hook : scan.hooks) block += "  " + hook.name + "\n";
  for (const SkippedHook& s : scan.skipped) {
    block += "  ⚠ übersprungen: " + escapeControl(s.name) + " — " + s.reason + "\n";
  }
  return block;
}

std::string formatTime(const std::optional<ZonedTime>& time) {
  if (!time) return "—";
  return formatLocal(time->utc);
}

std::string recordCheckBlock(const std::optional<RecordCheckRecord>& record,
                             const std::string& hostname, const PushedAddresses& pushed) {
  if (!record || !record->checkedAt || record->hostname != hostname) {
    return "DNS-Eintrag: (noch nicht geprüft)\n";
  }
  const std::string answered =
      record->hostname + " zeigt auf " + joinAddresses(record->ipv4, record->ipv6);
  std::string line;
  if (record->verdict == recordVerdictName(RecordVerdict::kMatch)) {
    line = "[stimmt] " + answered;
  } else if (record->verdict == recordVerdictName(RecordVerdict::kMismatch)) {
    line = "[weicht ab] " + answered + ", gepusht: " + joinAddresses(pushed.ipv4, pushed.ipv6);
  } else {
    line = "[unbekannt] " + (record->error.empty() ? record->hostname : record->error);
  }
  return "DNS-Eintrag: " + line + "\n  geprüft:  " + formatTime(record->checkedAt) + "\n";
}

}  // namespace ombrelyte::cli
