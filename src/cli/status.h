#pragma once

#include "cli/app.h"

namespace ombrelyte::cli {

// Prints everything the client knows about itself on standard output: version, the
// configuration with the key masked, the last pushed addresses, the daemon's last cycle, the
// systemd service and self-update. Only reads: no file is changed, nothing is sent. Every
// missing or unreadable source becomes its own line; the report never stops early. Returns 0.
int runStatus(const App& app);

}  // namespace ombrelyte::cli
