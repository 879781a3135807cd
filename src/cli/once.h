#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/app.h"
#include "cli/command.h"

namespace ombrelyte::cli {

// `once [--force]`: one cycle, its message on standard output; 0 when healthy, else 1. Fails
// with 64 on an unknown option (before the configuration is read) and with 1 on a
// configuration error: its message, then its detail and, for a file a normal user may not
// read, the hint to run it with sudo, each on a line of its own.
CommandResult runOnce(const App& app, const Context& ctx, const std::vector<std::string>& args);

}  // namespace ombrelyte::cli
