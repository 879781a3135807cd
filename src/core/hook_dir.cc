#include "core/hook_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/text.h"

namespace ombrelyte {
namespace {

bool allowedName(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return isAlnumAscii(c) || c == '_' || c == '-'; });
}

// Why a file or directory with these attributes may not be trusted; nothing when it may.
std::optional<std::string> ownershipProblem(const struct stat& st, uid_t owner) {
  if (st.st_uid != owner) return "gehört nicht root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "für Gruppe oder andere beschreibbar";
  return std::nullopt;
}

std::optional<std::string> hookProblem(int dirFd, const std::string& name, uid_t owner) {
  if (!allowedName(name)) return "Name nicht zulässig (nur Buchstaben, Ziffern, _ und -)";
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) {
    return "nicht lesbar: " + std::string(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return "keine reguläre Datei";
  if (auto problem = ownershipProblem(st, owner)) return problem;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return "nicht ausführbar";
  return std::nullopt;
}

HookDirScan refused(std::string why) {
  return HookDirScan{.dir = HookDirScan::Dir::kRefused, .refusal = std::move(why)};
}

}  // namespace

HookDirScan scanHookDir(const std::string& dir, uid_t owner) {
  const UniqueDir d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return HookDirScan{};
    if (errno == ENOTDIR) return refused("kein Verzeichnis");
    return refused("nicht lesbar: " + std::string(std::strerror(errno)));
  }
  const int fd = ::dirfd(d.get());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused("nicht lesbar: " + std::string(std::strerror(errno)));
  if (auto problem = ownershipProblem(st, owner)) return refused(std::move(*problem));

  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::ranges::sort(names);
  HookDirScan scan{.dir = HookDirScan::Dir::kUsable};
  for (std::string& name : names) {
    if (auto problem = hookProblem(fd, name, owner)) {
      scan.skipped.push_back({.name = std::move(name), .reason = std::move(*problem)});
    } else {
      scan.hooks.push_back(std::move(name));
    }
  }
  return scan;
}

}  // namespace ombrelyte
