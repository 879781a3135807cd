#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelyte::cli {

// The first executable regular file called `name` in the directories of PATH. Relative
// entries (also the empty one, which would mean the working directory) are skipped, so a
// command run as root never comes from wherever the operator happens to stand.
std::optional<std::string> lookPath(std::string_view name);

// Contract: runs `program` with `args` (argv[0] is the program itself), standard input
// /dev/null, standard error discarded, in a process group of its own. Returns its standard
// output (at most kMaxCapturedOutput bytes; the rest is read and dropped) once it has exited,
// whatever its exit status. Nothing when it cannot be started, or when it is still running
// after `timeout`: then its whole process group is killed and reaped, so nothing it started
// lingers holding our pipe.
inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024;
std::optional<std::string> captureOutput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout);

}  // namespace ombrelyte::cli
