#include "cli/once.h"

#include <unistd.h>

#include "cli/output.h"
#include "core/config_store.h"
#include "core/cycle.h"

namespace ombrelyte::cli {

CommandResult runOnce(const App& app, const Context& ctx, const std::vector<std::string>& args) {
  bool force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Its value named the instance whose App this is (chooseTarget).
    if (args[i] == "--instance" && i + 1 < args.size()) {
      ++i;
    } else if (args[i] == "--force") {
      force = true;
    } else {
      return usageFailed("Unbekannte Option: " + args[i]);
    }
  }
  auto config = loadValidConfig(app.locations.configFile());
  if (!config) {
    const ConfigLoadError& error = config.error();
    std::string lines = error.message;
    if (!error.detail.empty()) lines += "\n" + error.detail;
    // The configuration is the root's alone (mode 0600), so a normal user meets this first.
    if (error.kind == ConfigLoadError::Kind::kUnreadable && ::geteuid() != 0) {
      lines += std::string("\nLesen erfordert ggf. root: 'sudo ombrelyte-client once") +
               (force ? " --force" : "") + "'";
    }
    return commandFailed(std::move(lines));
  }

  const CycleResult result = app.buildCycle(*config)->run(ctx, force);
  writeStdout(result.message + "\n");
  return result.isHealthy() ? 0 : 1;
}

}  // namespace ombrelyte::cli
