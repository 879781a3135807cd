#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace ombrelyte {

// A file in the hooks directory that is not run, and why (a German phrase such as
// "gehört nicht root").
struct SkippedHook {
  std::string name;
  std::string reason;
};

// A hook that passed the rules, and the very file that was checked: running it is running
// this descriptor (an O_PATH one), never the name again, so that nothing swapped in behind the
// name after the check is what runs.
struct FoundHook {
  std::string name;
  UniqueFd file = {};
};

// What the hooks directory holds.
struct HookDirScan {
  enum class Dir { kMissing, kUsable, kRefused };
  Dir dir = Dir::kMissing;
  // Why the directory is refused.
  std::string refusal = {};
  // The hooks to run, in byte order of their names.
  std::vector<FoundHook> hooks = {};
  // The other entries, in the same order.
  std::vector<SkippedHook> skipped = {};
};

// Reads the hooks directory by the rules that keep anyone but its owner from choosing what the
// daemon runs: the directory and every hook must belong to `owner` (root, but for tests) and be
// writable by no one else. A hook's name has only ASCII letters, digits, "_" and "-", so
// leftovers such as "x.dpkg-old", "x~" and "x.bak" are never run; it is a regular file with an
// execute bit, a symbolic link counting as what it points to. Every folder on the way from "/"
// to the directory and to each hook, links followed, must belong to `owner` or root and be
// writable by no one else, or carry the sticky bit (as /tmp does, where nobody else can rename
// what is not theirs); a link in such a sticky folder must itself belong to `owner` or root.
// Otherwise anyone who may write to a folder on the way could put their own file behind the
// checked name.
//
// Contract: reads only; one listing of the directory. Each path is resolved once, component by
// component without the system following a link (at most 40 links), and what is found at its
// end is the descriptor that is checked and handed out. A missing directory is kMissing with
// nothing in it. A directory that breaks the rules (or cannot be read) is kRefused with its
// reason, and none of its files is listed. "." and ".." are not entries.
HookDirScan scanHookDir(const std::string& dir, uid_t owner);

}  // namespace ombrelyte
