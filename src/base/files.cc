#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <random>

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

// Removes the temporary file on every way out unless the rename happened.
class TempFile {
 public:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~TempFile() {
    fd_.reset();
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int close() { return fd_.close(); }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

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

  const std::string base = baseName(path);
  std::string tmpPath;
  UniqueFd fd;
  for (;;) {
    tmpPath = joinPath(dir, "." + base + "." + randomSuffix());
    fd.reset(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) break;
    if (errno != EEXIST) return std::unexpected(errorOf("open", tmpPath, errno));
  }
  TempFile tmp(tmpPath, std::move(fd));

  while (!data.empty()) {
    const ssize_t n = ::write(tmp.fd(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errorOf("write", tmp.path(), errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(tmp.fd()) != 0) return std::unexpected(errorOf("sync", tmp.path(), errno));
  if (tmp.close() != 0) return std::unexpected(errorOf("close", tmp.path(), errno));
  if (::chmod(tmp.path().c_str(), mode) != 0) {
    return std::unexpected(errorOf("chmod", tmp.path(), errno));
  }
  if (check) {
    if (auto s = check(tmp.path()); !s) return s;
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    const int e = errno;
    return std::unexpected(systemError("rename " + tmp.path() + " " + path, e));
  }
  tmp.commit();
  return {};
}

}  // namespace ombrelyte
