#pragma once

#include <string>

#include "cli/app.h"
#include "cli/status_facts.h"

namespace ombrelyte::cli {

// The facts of the status report as one JSON object (two-space indentation, no final
// newline), for monitoring tools. Its keys are lower camel case and always present, null
// where a value is not known:
// - "version"; "health": {"verdict", "reasons"}: the verdict is "error" (the configuration is
//   missing, broken or invalid; the daemon's last state is "error" or "idle"; systemd knows
//   the service but it does not run), else "warning" (the last cycle warned; no daemon status;
//   the record at the authoritative servers differs), else "unknown" (what tells the daemon's
//   state cannot be read by this user), else "ok"; the reasons name each finding in German.
// - "configuration", "lastPushed", "lastCycle", "dnsRecord", "service", "selfUpdate",
//   "hooks": what the report's blocks show; each file's "file" is "read", "missing" or
//   "unreadable" (this user may not read it).
// Runs at most the three systemctl queries of the report, in its order.
std::string statusJson(const App& app, const StatusFacts& facts);

}  // namespace ombrelyte::cli
