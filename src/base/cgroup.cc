#include "base/cgroup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/fd.h"

namespace ombrelyte {
namespace {

// The field `index` (from 0) of a space-separated line.
std::string_view field(std::string_view line, int index) {
  for (int i = 0; i < index; ++i) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

// Where the cgroup v2 hierarchy is mounted: /sys/fs/cgroup alone, or /sys/fs/cgroup/unified
// beside systemd's v1 tree.
std::optional<std::string> unifiedMount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // The fields after " - " are the file-system type, the source and the options.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    if (field(std::string_view(line).substr(dash + 3), 0) == "cgroup2") {
      return std::string(field(line, 4));
    }
  }
  return std::nullopt;
}

// This process's path in the cgroup v2 hierarchy (its "0::" line).
std::optional<std::string> ownCgroupPath() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return std::nullopt;
}

Status writeTo(const std::string& file, std::string_view text) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open " + file, errno));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::unexpected(systemError("write " + file, errno));
  }
  return {};
}

// Without cgroup.kill: SIGKILL to each member, again until none is left (one may have forked
// meanwhile), for a short while.
void killMembers(const std::string& dir) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream procs(dir + "/cgroup.procs");
    bool any = false;
    for (pid_t pid = 0; procs >> pid;) {
      any = true;
      ::kill(pid, SIGKILL);
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::optional<std::string> delegatedCgroup() {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return std::nullopt;
  const auto mount = unifiedMount();
  const auto path = ownCgroupPath();
  if (!mount || !path) return std::nullopt;
  const std::string dir = *mount + (*path == "/" ? "" : *path);
  char value[8] = {};
  const ssize_t n = ::getxattr(dir.c_str(), "trusted.delegate", value, sizeof value - 1);
  if (n <= 0 || std::string_view(value, static_cast<std::size_t>(n)) != "1") return std::nullopt;
  if (::access(dir.c_str(), W_OK) != 0) return std::nullopt;
  return dir;
}

Status joinCgroup(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(systemError("mkdir " + dir, errno));
  }
  return writeTo(dir + "/cgroup.procs", "0");
}

Status makeEmptyCgroup(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  if (errno != EEXIST) return std::unexpected(systemError("mkdir " + dir, errno));
  if (auto removed = removeCgroup(dir); !removed) return removed;
  if (::mkdir(dir.c_str(), 0755) != 0) return std::unexpected(systemError("mkdir " + dir, errno));
  return {};
}

Status removeCgroup(const std::string& dir) {
  if (::access(dir.c_str(), F_OK) != 0) return {};
  if (!writeTo(dir + "/cgroup.kill", "1")) killMembers(dir);
  // The killed leave the cgroup a moment after the signal; rmdir fails with EBUSY until then.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != EBUSY || std::chrono::steady_clock::now() >= until) {
      return std::unexpected(systemError("rmdir " + dir, errno));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ombrelyte
