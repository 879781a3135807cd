#pragma once

#include <string>

#include "cli/app.h"
#include "cli/systemd.h"

namespace ombrelyte::cli {

// Prints everything the client knows about itself on standard output: version, the
// configuration with the key masked, the last pushed addresses, the daemon's last cycle, the
// systemd service and self-update. Only reads: no file is changed, nothing is sent. Every
// missing or unreadable source becomes its own line; the report never stops early.
void runStatus(const App& app);

// The daemon block, from the status file.
void printDaemonStatus(const std::string& statusFile);

// The service state in one line, from at most three systemctl runs.
std::string serviceStatusLine(const SystemctlRunner& run = runSystemctl);

// What the daemon's self-update worker would do with this installation.
std::string selfUpdateStatusLine(const BuildSettings& settings);

}  // namespace ombrelyte::cli
