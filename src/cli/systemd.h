#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelyte::cli {

// The unit every query and every hint names.
inline constexpr std::string_view kServiceUnit = "ombrelyte-client.service";

// How long one systemctl run may take. systemctl answers these queries in milliseconds; one
// that waits on a wedged service manager is given up on, so `status` and `configure` never
// hang on it.
inline constexpr std::chrono::milliseconds kSystemctlTimeout{5000};

// How much of systemctl's standard output is kept; its answers here are a word or a line.
inline constexpr std::size_t kSystemctlOutputLimit = 64 * 1024;

// The seam to the systemctl program: takes the arguments, gives its standard output, or
// nothing when there is no systemctl on PATH, it cannot be started or it ran too long.
using SystemctlRunner = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// The real one: systemctl from an absolute directory of PATH, with its standard error
// discarded, bounded by kSystemctlTimeout and kSystemctlOutputLimit.
std::optional<std::string> runSystemctl(const std::vector<std::string>& args);

struct QueryAnswer {
  std::string text;
  bool ok = false;
};

// Contract: one systemctl run. text is its standard output without surrounding white
// space, whatever its exit status (is-active and is-enabled answer with a non-zero status
// for a stopped or disabled unit); ok is false for an empty text and for a run that did not
// happen or did not finish.
QueryAnswer systemctlQuery(const std::vector<std::string>& args, const SystemctlRunner& run);

// Contract: the unit's load state ("loaded", "not-found", ...), also from a systemctl that
// prints the property as "LoadState=value"; not ok when systemctl gave no answer.
QueryAnswer unitLoadState(const SystemctlRunner& run, std::string_view unit = kServiceUnit);

// True exactly when the load state is "loaded".
bool serviceIsKnown(const SystemctlRunner& run, std::string_view unit = kServiceUnit);

}  // namespace ombrelyte::cli
