#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ombrelyte {

// A file in the hooks directory that is not run, and why (a German phrase such as
// "gehört nicht root").
struct SkippedHook {
  std::string name;
  std::string reason;
};

// What the hooks directory holds.
struct HookDirScan {
  enum class Dir { kMissing, kUsable, kRefused };
  Dir dir = Dir::kMissing;
  // Why the directory is refused.
  std::string refusal = {};
  // The names of the hooks to run, in byte order of their names.
  std::vector<std::string> hooks = {};
  // The other entries, in the same order.
  std::vector<SkippedHook> skipped = {};
};

// Reads the hooks directory by the rules that keep anyone but its owner from choosing what the
// daemon runs: the directory and every hook must belong to `owner` (root, but for tests) and be
// writable by no one else. A hook's name has only ASCII letters, digits, "_" and "-", so
// leftovers such as "x.dpkg-old", "x~" and "x.bak" are never run; it is a regular file with an
// execute bit, a symbolic link counting as what it points to.
//
// Contract: reads only; one opendir. A missing directory is kMissing with nothing in it. A
// directory that breaks the rules (or cannot be read) is kRefused with its reason, and none of
// its files is listed. "." and ".." are not entries.
HookDirScan scanHookDir(const std::string& dir, uid_t owner);

}  // namespace ombrelyte
