#include "selfupdate/update_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/path.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::string_view kPrefix = "ombrelyte-update-";
constexpr std::string_view kOutputFile = "installer-output";

std::string tempBase() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Which folder a descriptor is open on, and on which mount (0 where the kernel does not say).
struct Folder {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t mount = 0;
  bool operator==(const Folder&) const = default;
};

std::optional<Folder> folderOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Folder folder{.dev = st.st_dev, .ino = st.st_ino};
#ifdef STATX_MNT_ID
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID)) {
    folder.mount = stx.stx_mnt_id;
  }
#endif
  return folder;
}

// The first entry of the folder `fd` that is a folder itself, after every other entry before
// it was unlinked; nothing once only "." and ".." are left (or something could not go, which
// the removal of the folder then finds). Listed through a descriptor of its own, so that
// each listing starts at the beginning.
std::optional<std::string> emptyUpToAFolder(int fd, const Context& ctx) {
  const UniqueDir dir = listDirectoryAt(fd);
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (ctx.cancelled()) return std::nullopt;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN &&
        (::unlinkat(fd, entry->d_name, 0) == 0 || errno != EISDIR)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) return std::string(name);
    ::unlinkat(fd, entry->d_name, 0);
  }
  return std::nullopt;
}

// Removes the folder `name` in `parentFd` with everything in it, whatever its depth, with
// three descriptors at most: it goes down one folder at a time by openat and back up by "..",
// which must be the folder it came from. No symbolic link is followed and no other mount
// entered, so nothing outside the folder is touched. False when something stayed (the next
// removal tries again) or `ctx` was cancelled on the way.
bool removeTree(int parentFd, const std::string& name, const Context& ctx) {
  struct Level {
    Folder folder;
    // Its entry in the level above.
    std::string name;
  };
  UniqueFd current(::openat(parentFd, name.c_str(), kOpenFolder));
  const auto top = current.valid() ? folderOf(current.get()) : std::nullopt;
  if (!top) return false;
  // Memory for each level of the way down, but no descriptor.
  std::vector<Level> way{{*top, name}};
  for (;;) {
    if (ctx.cancelled()) return false;
    if (const auto sub = emptyUpToAFolder(current.get(), ctx)) {
      UniqueFd child(::openat(current.get(), sub->c_str(), kOpenFolder));
      const auto folder = child.valid() ? folderOf(child.get()) : std::nullopt;
      if (!folder || folder->dev != top->dev || folder->mount != top->mount) return false;
      way.push_back({*folder, *sub});
      current = std::move(child);
      continue;
    }
    if (ctx.cancelled()) return false;
    if (way.size() == 1) {
      current.reset();
      return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
    }
    UniqueFd parent(::openat(current.get(), "..", kOpenFolder));
    const auto folder = parent.valid() ? folderOf(parent.get()) : std::nullopt;
    // Moved away meanwhile: where ".." leads is not ours.
    if (!folder || !(*folder == way[way.size() - 2].folder)) return false;
    const std::string done = std::move(way.back().name);
    way.pop_back();
    current = std::move(parent);
    if (::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR) != 0) return false;
  }
}

// Removes the folder `name` in `parentFd` unless a process holds its output file.
void removeIfUnused(int parentFd, const std::string& name, const Context& ctx) {
  const UniqueFd dir(::openat(parentFd, name.c_str(), kOpenFolder));
  if (!dir.valid()) return;
  const UniqueFd output(::openat(dir.get(), std::string(kOutputFile).c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (output.valid() && ::flock(output.get(), LOCK_EX | LOCK_NB) != 0) return;
  removeTree(parentFd, name, ctx);
}

void removeIfUnused(const std::string& path, const Context& ctx) {
  const UniqueFd parent(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) removeIfUnused(parent.get(), baseName(path), ctx);
}

}  // namespace

Result<UpdateDir> UpdateDir::create() {
  std::string path = joinPath(tempBase(), std::string(kPrefix) + "XXXXXX");
  if (::mkdtemp(path.data()) == nullptr) {
    return std::unexpected(systemError("mkdtemp " + path, errno));
  }
  const std::string outputPath = joinPath(path, std::string(kOutputFile));
  UniqueFd output(
      ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!output.valid() || ::flock(output.get(), LOCK_EX) != 0) {
    const int error = errno;
    output.reset();
    removeIfUnused(path, Context::background());
    return std::unexpected(systemError("open " + outputPath, error));
  }
  return UpdateDir(std::move(path), std::move(output));
}

UpdateDir::~UpdateDir() {
  if (path_.empty()) return;
  // Our own hold goes first, so that only the installer's can keep the folder.
  output_.reset();
  removeIfUnused(path_, Context::background());
}

void removeLeftoverUpdateDirs(const Context& ctx) {
  const std::string base = tempBase();
  const UniqueDir dir(::opendir(base.c_str()));
  if (!dir) return;
  const int baseFd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    // What is left waits for the next sweep.
    if (ctx.cancelled()) return;
    if (!std::string_view(entry->d_name).starts_with(kPrefix)) continue;
    struct stat st {};
    // In a shared /tmp only our own real folders are ours to remove.
    if (::fstatat(baseFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    removeIfUnused(baseFd, entry->d_name, ctx);
  }
}

}  // namespace ombrelyte::selfupdate
