#include "cli/once.h"

#include "cli/cycle.h"
#include "cli/fail.h"
#include "cli/log.h"
#include "core/configstore.h"
#include "core/paths.h"

namespace ombrelyte::cli {

ConfigError configMissingError(const std::string& path) {
  return configErrorf(
      "Keine Konfiguration gefunden (%s). Bitte mit 'sudo ombrelyte-client configure' einrichten.",
      {path});
}

std::expected<Config, ConfigError> loadValidConfig() {
  const std::string path = ConfigFile();
  auto loaded = NewConfigStore(path).Load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(configMissingError(path));
  if (auto valid = (*loaded)->Validate(); !valid) return std::unexpected(valid.error());
  return std::move(**loaded);
}

int runOnce(const Context& ctx, const std::vector<std::string>& args) {
  bool force = false;
  for (const auto& arg : args) {
    if (arg != "--force") usageExit("Unbekannte Option: " + arg + "\n");
    force = true;
  }
  auto config = loadValidConfig();
  if (!config) fail(config.error().Error());

  CycleObjects cycle = buildCycleObjects(*config, coreLog());
  const CycleResult result = cycle.orchestrator->RunOnce(ctx, force);
  writeStdout(result.Message + "\n");
  return result.IsHealthy() ? 0 : 1;
}

}  // namespace ombrelyte::cli
