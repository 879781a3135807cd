#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/config.h"
#include "core/hook_dir.h"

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

}  // namespace ombrelyte::cli
