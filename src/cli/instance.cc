/*
 * Settles which instance a command works on before the command itself runs, by scanning its
 * arguments for the instance option alone, and derives the matching systemd unit name. Other
 * arguments are left for the command to judge.
 */
#include "cli/instance.h"

#include <sys/stat.h>

#include "cli/configure.h"
#include "cli/systemd.h"

namespace ombrelyte::cli {

bool takesInstanceOption(std::string_view command) {
  return command == "run" || command == "once" || command == "configure" || command == "status";
}

std::expected<Target, CommandError> chooseTarget(std::string_view command,
                                                 const std::vector<std::string>& rest,
                                                 const Locations& base) {
  const std::string usageLine =
      command == "configure" ? "\n" + std::string(kConfigureUsageLine) : std::string();
  std::optional<std::string> name;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    // Values of these options are skipped, as the configure parser does, so in "--hostname
    // --instance" the second word is a host name and not an option.
    if (command == "configure" && (arg == "--hostname" || arg == "--interval")) {
      ++i;
    } else if (arg == "--instance") {
      if (i + 1 == rest.size()) return usageFailed("--instance braucht einen Namen." + usageLine);
      // A later occurrence replaces an earlier one.
      name = rest[++i];
    }
  }
  if (!name) return Target{.locations = base, .instance = {}, .base = base};
  auto locations = base.forInstance(*name);
  if (!locations) return usageFailed(locations.error().message + usageLine);
  struct stat st {};
  // Only configure may name an instance whose directory does not exist yet, since it is the
  // command that creates one.
  if (command != "configure" &&
      (::stat(locations->configDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return commandFailed("Unbekannte Instanz „" + *name + "“: " + locations->configDir +
                         " gibt es nicht — anlegen mit 'sudo ombrelyte-client configure "
                         "--instance " +
                         *name + "'.");
  }
  return Target{.locations = std::move(*locations), .instance = std::move(*name), .base = base};
}

std::string serviceUnitOf(std::string_view instance) {
  if (instance.empty()) return std::string(kServiceUnit);
  return "ombrelyte-client@" + std::string(instance) + ".service";
}

}  // namespace ombrelyte::cli
