#pragma once

#include <string>
#include <vector>

#include "cli/app.h"

namespace ombrelyte::cli {

// Prints everything the client knows about itself on standard output: version, the
// configuration with the key masked, the last pushed addresses, the daemon's last cycle, the
// systemd service and self-update. Only reads: no file is changed, nothing is sent. Every
// missing or unreadable source becomes its own line; the report never stops early. Returns 0.
// With "--json" among the words after the command, the same facts and a health verdict as
// one JSON object instead (see statusJson); every other word is ignored.
int runStatus(const App& app, const std::vector<std::string>& args);

}  // namespace ombrelyte::cli
