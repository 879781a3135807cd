#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"

namespace ombrelyte::selfupdate {

// The seam to child processes: runProcess, or a test's recorder.
using ProcessRunner = std::function<Result<ProcessResult>(const ProcessSpec&)>;

// How long dpkg or rpm may run before it is killed.
inline constexpr std::chrono::milliseconds kPackageManagerLimit = std::chrono::minutes(10);

// How much of an installer's output is read back for the failure text. dpkg's output for one
// package stays far below it; a child that writes without end must not grow our memory.
inline constexpr std::size_t kPackageManagerOutputLimit = 1024 * 1024;

// Runs a package installer (dpkg, rpm) found in an absolute directory of the search path, with
// standard input from the null device, standard output and standard error into `outputFd` (a
// file, read back from its start once the installer has ended), the daemon's environment plus
// OMBRELYTE_SELF_UPDATE=1 and DEBIAN_FRONTEND=noninteractive, and the time limit.
//
// Contract: a stop signal must not cut an installation short, so cancelling `ctx` only ends
// our wait: the installer runs on, writing to its file, and the result is an error that says
// so. Only the limit kills it. Success is exit status 0, its output is then dropped. Every
// failure (not startable, other exit status, killed, limit passed) is program + ": " + what
// happened + " — " + the output (its first kPackageManagerOutputLimit bytes), trimmed.
Status runPackageManager(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, int outputFd,
                         std::chrono::milliseconds limit = kPackageManagerLimit,
                         const ProcessRunner& run = runProcess);

// The environment of every program the self-update runs: ours plus OMBRELYTE_SELF_UPDATE=1
// and DEBIAN_FRONTEND=noninteractive, which win over inherited entries of those names.
std::vector<std::string> selfUpdateEnvironment();

}  // namespace ombrelyte::selfupdate
