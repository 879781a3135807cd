#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <utility>

#include "base/fd.h"
#include "base/path.h"

namespace ombrelyte {
namespace {

Error errorOf(std::string_view op, std::string_view path, int errnum) {
  return systemError(std::string(op) + " " + std::string(path), errnum);
}

std::string randomSuffix() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(gen());
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary file of one atomic write, locked through a read-only descriptor from its
// creation on, and removed on every way out unless the rename happened.
class TempFile {
 public:
  TempFile(std::string path, UniqueFd lock, const struct stat& st)
      : path_(std::move(path)), lock_(std::move(lock)), st_(st) {}
  ~TempFile() {
    // Still locked while it goes, and only while the name is still ours.
    struct stat now {};
    if (!committed_ && ::lstat(path_.c_str(), &now) == 0 && sameFile(now, st_)) {
      ::unlink(path_.c_str());
    }
  }
  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)),
        lock_(std::move(other.lock_)),
        st_(other.st_),
        committed_(std::exchange(other.committed_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int lockFd() const { return lock_.get(); }
  const struct stat& stat() const { return st_; }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  UniqueFd lock_;
  struct stat st_;
  bool committed_ = false;
};

// A fresh temporary file beside `base` in `dir`, created read-only and locked at once, so
// that a sweep never finds it unlocked. One that a sweep locked first is left to the sweep.
Result<TempFile> createLockedTempFile(const std::string& dir, const std::string& base) {
  for (;;) {
    std::string path = joinPath(dir, "." + base + "." + randomSuffix());
    UniqueFd lock(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!lock.valid()) {
      if (errno == EEXIST) continue;
      return std::unexpected(errorOf("open", path, errno));
    }
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) {
      const int e = errno;
      ::unlink(path.c_str());
      return std::unexpected(errorOf("open", path, e));
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      return TempFile(std::move(path), std::move(lock), st);
    }
    if (errno != EWOULDBLOCK) {
      const int e = errno;
      ::unlink(path.c_str());
      return std::unexpected(errorOf("lock", path, e));
    }
  }
}

// Removes the entry `name` of `dirFd` when it is one of our temporary files that nobody holds.
void removeIfUnusedTempFile(int dirFd, const char* name, const struct stat* keep,
                            std::size_t keepCount) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
  for (std::size_t i = 0; i < keepCount; ++i) {
    if (sameFile(st, keep[i])) return;
  }
  const UniqueFd fd(
      ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !sameFile(opened, st)) return;
  // Held by a writer or by a program started on it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, st)) return;
  ::unlinkat(dirFd, name, 0);
}

// Creates the directory and its missing parents with mode 0755 (before the umask).
Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errorOf("mkdir", dir, ENOTDIR));
  }
  const std::string parent = parentDir(dir);
  if (parent != dir) {
    if (auto s = makeDirectories(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(errorOf("mkdir", dir, errno));
  }
  return {};
}

}  // namespace

std::expected<std::string, FileError> readBoundedFile(const std::string& path,
                                                      std::size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; it is refused below anyway.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int e = errno;
    return std::unexpected(FileError{e, errorOf("open", path, e).message});
  }
  const auto failure = [&](int errnum) {
    return std::unexpected(FileError{errnum, errorOf("read", path, errnum).message});
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  // EINVAL's own text would not say what is wrong with the file.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileError{EINVAL, "read " + path + ": Not a regular file"});
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return failure(EFBIG);
  }
  // The file may grow while it is read (and some report no size at all), so the limit is
  // kept while reading too: one byte beyond it is enough to know the file is too large.
  std::string content;
  std::size_t used = 0;
  try {
    content.resize(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      if (used == content.size()) {
        if (used > maxBytes) return failure(EFBIG);
        content.resize(maxBytes + 1);
      }
      const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(errno);
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return failure(ENOMEM);
  }
  content.resize(used);
  return content;
}

Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                           const TempFileCheck& check) {
  const std::string dir = parentDir(path);
  if (auto s = makeDirectories(dir); !s) return s;

  auto created = createLockedTempFile(dir, baseName(path));
  if (!created) return std::unexpected(created.error());
  TempFile& tmp = *created;
  // Written through a descriptor of its own, closed before the check: a program still open
  // for writing could not be started.
  UniqueFd out(::open(tmp.path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!out.valid()) return std::unexpected(errorOf("open", tmp.path(), errno));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return std::unexpected(errorOf("open", tmp.path(), errno));
  if (!sameFile(st, tmp.stat())) return std::unexpected(errorOf("open", tmp.path(), EEXIST));

  while (!data.empty()) {
    const ssize_t n = ::write(out.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errorOf("write", tmp.path(), errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(out.get()) != 0) return std::unexpected(errorOf("sync", tmp.path(), errno));
  if (out.close() != 0) return std::unexpected(errorOf("close", tmp.path(), errno));
  if (::fchmod(tmp.lockFd(), mode) != 0) {
    return std::unexpected(errorOf("chmod", tmp.path(), errno));
  }
  if (check) {
    if (auto s = check(tmp.path(), tmp.lockFd()); !s) return s;
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    const int e = errno;
    return std::unexpected(systemError("rename " + tmp.path() + " " + path, e));
  }
  tmp.commit();
  return {};
}

bool isTemporaryFileNameFor(std::string_view name, std::string_view targetName) {
  if (targetName.empty() || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(targetName)) return false;
  name.remove_prefix(targetName.size());
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void removeLeftoverTemporaryFiles(const Context& ctx, const std::string& path) {
  const std::string target = baseName(path);
  const UniqueFd dirFd(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return;
  // Never the target, nor the program that runs (which may have been started from a name
  // like a temporary file's).
  struct stat keep[2]{};
  std::size_t keepCount = 0;
  if (::fstatat(dirFd.get(), target.c_str(), &keep[keepCount], 0) == 0) ++keepCount;
  if (::stat("/proc/self/exe", &keep[keepCount]) == 0) ++keepCount;
  const UniqueDir dir = listDirectoryAt(dirFd.get());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (ctx.cancelled()) return;
    if (!isTemporaryFileNameFor(entry->d_name, target)) continue;
    removeIfUnusedTempFile(dirFd.get(), entry->d_name, keep, keepCount);
  }
}

}  // namespace ombrelyte
