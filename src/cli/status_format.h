#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/address_cache.h"
#include "core/config.h"
#include "core/hook_dir.h"
#include "core/record_check_file.h"

namespace ombrelyte::cli {

// Contract: never the whole key. "(leer)" for none; the prefix and the next four bytes
// followed by "…" for a key with the service's prefix that is longer than that; "(gesetzt)"
// for any other key.
std::string maskApiKey(std::string_view key);

// Whether a configuration summary shows the API key line.
enum class ApiKeyLine { kLeftOut, kMasked };

// The settings as `configure` and `status` show them, one indented line each: host name, the
// masked key when asked for, interval, the two address families ("an"/"aus").
std::string configSummary(const Config& config, ApiKeyLine apiKey);

// The hooks block: "Hooks: " and the directory, then one indented line per hook that runs and
// one "⚠ übersprungen:" line per file skipped, with its reason; one line only for a directory
// that is missing, empty or refused.
std::string hooksReport(const std::string& dir, const HookDirScan& scan);

// The instant in the machine's local time as "2024-03-07 08:05:09", whatever offset it came
// with; "—" for none.
std::string formatTime(const std::optional<ZonedTime>& time);

// What the report says of a file that exists but that this user may not read.
inline constexpr std::string_view kUnreadableForUser =
    "nicht lesbar — 'sudo ombrelyte-client status'";

// The address families a block is about.
struct FamilySwitches {
  bool ipv4 = false;
  bool ipv6 = false;
};

// Whether a family's answer in the record file names addresses, not "NXDOMAIN", "NODATA" or
// nothing.
bool isAddressAnswer(const std::string& answer);

// The record check's block, for the families in `shown` only: "DNS-Eintrag: " with "(noch
// nicht geprüft)" where there is no record of a check of `hostname` or none of those
// families was answered; otherwise "[stimmt]", "[weicht ab]" (with what was pushed) or
// "[unbekannt]" (with the reason) and what the authoritative servers answered, then the time
// of the check. A family in `switchedOff` whose record the servers still answered with an
// address gets one line more: the record stays until it is removed at the service.
std::string recordCheckBlock(const std::optional<RecordCheckRecord>& record,
                             const std::string& hostname, const PushedAddresses& pushed,
                             FamilySwitches shown, FamilySwitches switchedOff);

}  // namespace ombrelyte::cli
