/*
 * Turns configuration, hook scan and DNS check data into the German text blocks shown on the
 * terminal. The functions keep no state and print nothing: each returns finished lines, and the
 * caller joins them. The DNS block takes the most care, since it compares a stored check with the
 * addresses pushed and the families enabled now, which may have changed since that check.
 */
#include "cli/status_format.h"

#include "base/text.h"
#include "core/hook_runner.h"
#include "core/ip_address.h"

namespace ombrelyte::cli {
namespace {

// How much of a key the report shows: the prefix and four bytes of the secret part.
constexpr std::size_t kShownKeyBytes = 11;

std::string onOff(bool on) { return on ? "an" : "aus"; }

// Whether a family's answer in the record file is the pushed address, both canonical.
bool answersPushed(const std::string& answer, const std::string& pushed) {
  // An empty answer counts as agreement, because that family has nothing to compare. Text that is
  // no address falls back to itself, so "NXDOMAIN" differs from a pushed address.
  return answer.empty() ||
         normalizeIp(answer).value_or(answer) == normalizeIp(pushed).value_or(pushed);
}

}  // namespace

std::string maskApiKey(std::string_view key) {
  if (key.empty()) return "(leer)";
  // A prefixed key of 11 bytes or fewer would appear whole, so it falls through to "(gesetzt)".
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
  // A directory holding only skipped files is not reported as empty; its skip lines follow below.
  if (scan.hooks.empty() && scan.skipped.empty()) return "Hooks: keine (" + dir + " ist leer)\n";
  std::string block = "Hooks: " + dir + "\n";
  for (const FoundHook& hook : scan.hooks) {
    const std::optional<std::string> problem = hookStartProblem(hook);
    block += "  " + hook.name + (problem ? " — ⚠ " + *problem : "") + "\n";
  }
  for (const SkippedHook& s : scan.skipped) {
    // File names may hold control characters, which would reach the terminal raw without the
    // escaping.
    block += "  ⚠ übersprungen: " + escapeControl(s.name) + " — " + s.reason + "\n";
  }
  return block;
}

std::string formatTime(const std::optional<ZonedTime>& time) {
  if (!time) return "—";
  return formatLocal(time->utc);
}

bool isAddressAnswer(const std::string& answer) {
  return !answer.empty() && answer != "NXDOMAIN" && answer != "NODATA";
}

std::string recordCheckBlock(const std::optional<RecordCheckRecord>& record,
                             const std::string& hostname, const PushedAddresses& pushed,
                             FamilySwitches shown, FamilySwitches switchedOff) {
  // A check made for another host name says nothing about this one, so it counts as no check.
  if (!record || !record->checkedAt || record->hostname != hostname) {
    return "DNS-Eintrag: (noch nicht geprüft)\n";
  }
  const std::string answeredIpv4 = shown.ipv4 ? record->ipv4 : "";
  const std::string answeredIpv6 = shown.ipv6 ? record->ipv6 : "";
  std::string stale;
  const auto staleLine = [&](bool off, const std::string& answer, std::string_view family,
                             std::string_view type) {
    if (!off || !isAddressAnswer(answer)) return;
    stale += "  " + std::string(family) + " ist aus, der " + std::string(type) + "-Eintrag (" +
             answer + ") bleibt aber bestehen, bis er beim Dienst entfernt wird.\n";
  };
  // Takes the record's own answers, since those of a family not shown were blanked above.
  staleLine(switchedOff.ipv4, record->ipv4, "IPv4", "A");
  staleLine(switchedOff.ipv6, record->ipv6, "IPv6", "AAAA");

  const std::string answered = joinAddresses(answeredIpv4, answeredIpv6);
  std::string line;
  if (record->verdict == RecordVerdict::kMatch || record->verdict == RecordVerdict::kMismatch) {
    // Happens when the check covered only families that are not shown now, e.g. an IPv4 answer
    // alone while IPv4 is off.
    if (answered.empty()) return "DNS-Eintrag: (noch nicht geprüft)\n" + stale;
    const std::string points = record->hostname + " zeigt auf " + answered;
    // A difference found while a family now switched off was still checked may lie in that
    // family alone.
    const bool differs =
        !answersPushed(answeredIpv4, pushed.ipv4) || !answersPushed(answeredIpv6, pushed.ipv6);
    if (record->verdict == RecordVerdict::kMatch || !differs) {
      line = "[stimmt] " + points;
    } else {
      line = "[weicht ab] " + points + ", gepusht: " +
             joinAddresses(shown.ipv4 ? pushed.ipv4 : "", shown.ipv6 ? pushed.ipv6 : "");
    }
  } else {
    line = "[unbekannt] " + (record->error.empty() ? record->hostname : record->error);
  }
  return "DNS-Eintrag: " + line + "\n  geprüft:  " + formatTime(record->checkedAt) + "\n" + stale;
}

}  // namespace ombrelyte::cli
