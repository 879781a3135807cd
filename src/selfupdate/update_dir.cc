#include "selfupdate/update_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/path.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::string_view kPrefix = "ombrelyte-update-";
constexpr std::string_view kOutputFile = "installer-output";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string tempBase() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// Removes `dir` unless a process holds its output file.
void removeIfUnused(const std::string& dir) {
  const UniqueFd output(::open(joinPath(dir, std::string(kOutputFile)).c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (output.valid() && ::flock(output.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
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
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    return std::unexpected(systemError("open " + outputPath, error));
  }
  return UpdateDir(std::move(path), std::move(output));
}

UpdateDir::~UpdateDir() {
  if (path_.empty()) return;
  // Our own hold goes first, so that only the installer's can keep the folder.
  output_.reset();
  removeIfUnused(path_);
}

void removeLeftoverUpdateDirs() {
  const std::string base = tempBase();
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(base.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!std::string_view(entry->d_name).starts_with(kPrefix)) continue;
    const std::string path = joinPath(base, entry->d_name);
    struct stat st {};
    // In a shared /tmp only our own real folders are ours to remove.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    removeIfUnused(path);
  }
}

}  // namespace ombrelyte::selfupdate
