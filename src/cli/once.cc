#include "cli/once.h"

#include "cli/fail.h"
#include "core/config_store.h"
#include "core/cycle.h"

namespace ombrelyte::cli {

int runOnce(const App& app, const Context& ctx, const std::vector<std::string>& args) {
  bool force = false;
  for (const auto& arg : args) {
    if (arg != "--force") usageExit("Unbekannte Option: " + arg + "\n");
    force = true;
  }
  auto config = loadValidConfig(app.locations.configFile());
  if (!config) fail(config.error().error());

  CycleObjects cycle = buildCycleObjects(*config, cycleSettings(app), app.log);
  const CycleResult result = cycle.orchestrator->runOnce(ctx, force);
  writeStdout(result.message + "\n");
  return result.isHealthy() ? 0 : 1;
}

}  // namespace ombrelyte::cli
