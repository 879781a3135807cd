#include "core/hook_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <expected>
#include <memory>
#include <optional>

#include "base/path.h"
#include "base/text.h"

namespace ombrelyte {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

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

bool trustedOwner(const struct stat& st, uid_t owner) {
  return st.st_uid == owner || st.st_uid == 0;
}

bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

// Why a folder on the way to a hook lets someone else change what the way leads to. In a
// sticky folder nobody may rename or remove what is not theirs, so others writing there is
// harmless to what the trusted owner keeps in it.
std::optional<std::string> wayProblem(const struct stat& st, uid_t owner, const std::string& path) {
  if (!trustedOwner(st, owner)) {
    return "Verzeichnis " + escapeControl(path) + " im Pfad gehört nicht root";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky(st)) {
    return "Verzeichnis " + escapeControl(path) + " im Pfad für Gruppe oder andere beschreibbar";
  }
  return std::nullopt;
}

// A folder on the way, checked, held open so that the rest of the way starts from it.
struct Folder {
  std::shared_ptr<const UniqueFd> fd;
  std::string path;
  bool sticky = false;
};
// The folders from "/" down to where a walk stands, so that ".." goes back the way it came.
using Way = std::vector<Folder>;

// What a walk found: the descriptor of what the path names, where it is, and the way to it.
struct Reached {
  Way way;
  UniqueFd file;
  std::string path;
};

// Why a walk stopped: the platform's error number with its text, or (errnum 0) the rule that
// a folder or link on the way broke.
struct WalkError {
  int errnum = 0;
  std::string reason;
};

std::unexpected<WalkError> platformError(int errnum) {
  return std::unexpected(WalkError{errnum, "nicht lesbar: " + std::string(std::strerror(errnum))});
}

std::unexpected<WalkError> ruleBroken(std::string reason) {
  return std::unexpected(WalkError{0, std::move(reason)});
}

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> readLink(int linkFd) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(linkFd, "", target, sizeof target);
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) == sizeof target) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(target, static_cast<std::size_t>(n));
}

std::expected<Way, WalkError> rootWay(uid_t owner) {
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return platformError(errno);
  if (auto problem = wayProblem(st, owner, "/")) return ruleBroken(std::move(*problem));
  return Way{
      {.fd = std::make_shared<const UniqueFd>(std::move(fd)), .path = "/", .sticky = sticky(st)}};
}

// Resolves `path` from the end of `way` (from "/" when it is absolute) one component at a time,
// following links by reading them rather than letting the system follow them, and checks every
// folder it passes. What the path names at its end is opened but not checked: its own rules
// are the caller's.
std::expected<Reached, WalkError> walk(Way way, std::string_view path, uid_t owner) {
  std::deque<std::string> rest = components(path);
  if (path.starts_with('/')) way.resize(1);
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const Folder& here = way.back();
    const std::string at = joinPath(here.path, name);
    UniqueFd fd(::openat(here.fd->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return platformError(errno);
    if (S_ISLNK(st.st_mode)) {
      // Whoever owns a link in a sticky folder may replace it.
      if (here.sticky && !trustedOwner(st, owner)) {
        return ruleBroken("Link " + escapeControl(at) + " im Pfad gehört nicht root");
      }
      if (++links > kMaxLinks) return platformError(ELOOP);
      const std::optional<std::string> target = readLink(fd.get());
      if (!target) return platformError(errno);
      const std::deque<std::string> parts = components(*target);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (target->starts_with('/')) way.resize(1);
      continue;
    }
    if (rest.empty()) return Reached{.way = std::move(way), .file = std::move(fd), .path = at};
    if (!S_ISDIR(st.st_mode)) return platformError(ENOTDIR);
    if (auto problem = wayProblem(st, owner, at)) return ruleBroken(std::move(*problem));
    way.push_back(
        {.fd = std::make_shared<const UniqueFd>(std::move(fd)), .path = at, .sticky = sticky(st)});
  }
  // The path ended in "." or "..", or was "/": it names the folder the walk stands in.
  Folder last = std::move(way.back());
  if (way.size() > 1) way.pop_back();
  UniqueFd fd(::fcntl(last.fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return platformError(errno);
  return Reached{.way = std::move(way), .file = std::move(fd), .path = std::move(last.path)};
}

std::expected<UniqueFd, std::string> openHook(const Way& dirWay, const std::string& name,
                                              uid_t owner) {
  if (!allowedName(name)) {
    return std::unexpected("Name nicht zulässig (nur Buchstaben, Ziffern, _ und -)");
  }
  auto reached = walk(dirWay, name, owner);
  if (!reached) return std::unexpected(std::move(reached.error().reason));
  struct stat st {};
  if (::fstat(reached->file.get(), &st) != 0) {
    return std::unexpected("nicht lesbar: " + std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("keine reguläre Datei");
  if (auto problem = ownershipProblem(st, owner)) return std::unexpected(std::move(*problem));
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return std::unexpected("nicht ausführbar");
  return std::move(reached->file);
}

HookDirScan refused(std::string why) {
  return HookDirScan{.dir = HookDirScan::Dir::kRefused, .refusal = std::move(why)};
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  return joinPath(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/", path);
}

}  // namespace

HookDirScan scanHookDir(const std::string& dir, uid_t owner) {
  auto root = rootWay(owner);
  if (!root) return refused(std::move(root.error().reason));
  auto reached = walk(std::move(*root), absolutePath(dir), owner);
  if (!reached) {
    if (reached.error().errnum == ENOENT) return HookDirScan{};
    if (reached.error().errnum == ENOTDIR) return refused("kein Verzeichnis");
    return refused(std::move(reached.error().reason));
  }
  struct stat st {};
  if (::fstat(reached->file.get(), &st) != 0) {
    return refused("nicht lesbar: " + std::string(std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return refused("kein Verzeichnis");
  if (auto problem = ownershipProblem(st, owner)) return refused(std::move(*problem));
  const UniqueDir d = listDirectoryAt(reached->file.get());
  if (!d) return refused("nicht lesbar: " + std::string(std::strerror(errno)));

  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::ranges::sort(names);
  Way dirWay = std::move(reached->way);
  dirWay.push_back({.fd = std::make_shared<const UniqueFd>(std::move(reached->file)),
                    .path = std::move(reached->path)});
  HookDirScan scan{.dir = HookDirScan::Dir::kUsable};
  for (std::string& name : names) {
    if (auto file = openHook(dirWay, name, owner)) {
      scan.hooks.push_back({.name = std::move(name), .file = std::move(*file)});
    } else {
      scan.skipped.push_back({.name = std::move(name), .reason = std::move(file.error())});
    }
  }
  return scan;
}

}  // namespace ombrelyte
