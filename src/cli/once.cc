#include "cli/once.h"

#include "cli/output.h"
#include "core/config_store.h"
#include "core/cycle.h"

namespace ombrelyte::cli {

CommandResult runOnce(const App& app, const Context& ctx, const std::vector<std::string>& args) {
  bool force = false;
  for (const auto& arg : args) {
    if (arg != "--force") return usageFailed("Unbekannte Option: " + arg);
    force = true;
  }
  auto config = loadValidConfig(app.locations.configFile());
  if (!config) return commandFailed(config.error().message);

  const CycleResult result = app.buildCycle(*config)->run(ctx, force);
  writeStdout(result.message + "\n");
  return result.isHealthy() ? 0 : 1;
}

}  // namespace ombrelyte::cli
