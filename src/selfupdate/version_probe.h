#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace ombrelyte::selfupdate {

// How long a new executable may take to print its version.
inline constexpr std::chrono::milliseconds kVersionProbeLimit = std::chrono::seconds(10);

// Runs `executable version` the way the installers run (standard input from the null device,
// selfUpdateEnvironment(), standard error discarded, killed with its process group after
// `limit` or as soon as `ctx` is cancelled, and killed by the kernel should we die). A valid
// `heldFd` (the lock of the executable's temporary file) is the program's descriptor 3, so
// that the lock is held as long as the program or what it started runs.
//
// Contract: success only when it ends with exit status 0 having printed exactly `version` and
// a line feed. Otherwise the error says why: "ombrelyte-client aus dem Tarball nicht startbar:
// " + the platform's text, "ombrelyte-client aus dem Tarball (version): " + how it ended, or
// "ombrelyte-client aus dem Tarball meldet Version \"<output>\" statt \"<version>\"".
Status checkReportedVersion(const Context& ctx, const std::string& executable,
                            const std::string& version, int heldFd = -1,
                            std::chrono::milliseconds limit = kVersionProbeLimit);

}  // namespace ombrelyte::selfupdate
