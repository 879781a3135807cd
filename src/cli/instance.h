#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/locations.h"

namespace ombrelyte::cli {

// Which files and which unit a command works on: the plain service's, or those of one further
// instance (a host name of its own, run by ombrelyte-client@<name>.service).
struct Target {
  Locations locations;
  // Empty for the plain service.
  std::string instance;
  // The directories in force before the choice, below which every instance lives.
  Locations base;
};

// Whether the command word takes "--instance <name>".
bool takesInstanceOption(std::string_view command);

// Contract: finds "--instance <name>" among the arguments after a command word that takes it,
// read left to right as the command reads them (the value of configure's --hostname and
// --interval is never taken for an option), the last occurrence winning, and gives the
// instance's directories below `base` (Locations::forInstance). Without the option: `base`
// and no instance. Fails with 64 for "--instance" without a value and for a name that no
// instance may have (configure's usage line after the message), and with 1 when `run`,
// `once` or `status` name an instance whose configuration directory does not exist;
// `configure` creates it.
std::expected<Target, CommandError> chooseTarget(std::string_view command,
                                                 const std::vector<std::string>& rest,
                                                 const Locations& base);

// The unit that runs the target: ombrelyte-client.service, or ombrelyte-client@<name>.service.
std::string serviceUnitOf(std::string_view instance);

}  // namespace ombrelyte::cli
