#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace ombrelyte {

// The cgroup (v2) that the service manager delegated to this process's service, as a
// directory: only when systemd started us (INVOCATION_ID), into a cgroup that it marks as
// delegated (its trusted.delegate attribute, from Delegate=yes) and that we may write.
// Anywhere else (a shell, a container without systemd, a unit without Delegate=) nothing,
// as the cgroup then belongs to someone else.
std::optional<std::string> delegatedCgroup();

// Makes the cgroup `dir` if need be and moves this whole process into it.
Status joinCgroup(const std::string& dir);

// Makes a new, empty cgroup `dir`; one that is already there (left by a process that was
// killed) is emptied and made anew.
Status makeEmptyCgroup(const std::string& dir);

// Kills every process in the cgroup `dir` at once (cgroup.kill, or one by one on kernels
// before 5.14) and removes it; nothing when it is not there.
Status removeCgroup(const std::string& dir);

}  // namespace ombrelyte
