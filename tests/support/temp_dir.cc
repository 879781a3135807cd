/*
 * Gives tests a directory of their own and small helpers to fill and inspect files. TempDir reads
 * TMPDIR when it is constructed, so one made while a ScopedTmpdir is alive lands under that
 * object's path. The TempDir constructor throws on failure, whereas the free functions that return
 * a value report it through that value.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ombrelyte::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the file system
  // root.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ombrelyte-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without a filesystem_error, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content, int mode) const {
  const std::string path = file(name);
  writeRaw(path, content);
  // Set after the write, so the umask does not take bits away from the requested mode.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  return path;
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScopedTmpdir::ScopedTmpdir(const std::string& path) {
  // Stays empty when TMPDIR was unset, so that the destructor unsets it again instead of leaving
  // an empty value.
  if (const char* tmp = std::getenv("TMPDIR")) old_ = tmp;
  ::setenv("TMPDIR", path.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (old_) {
    ::setenv("TMPDIR", old_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

bool makeNestedFolders(const std::string& dir, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int next =
        ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    // A failed step leaves -1 here, which ends the loop with no descriptor open. With depth 0 the
    // loop is skipped and "f" goes into `dir` itself.
    fd = next;
  }
  if (fd < 0) return false;
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ::close(fd);
  if (file < 0) return false;
  ::close(file);
  return true;
}

std::string firstListed(const std::string& dir) {
  std::error_code ec;
  // Returns from the first pass; on an error the iterator equals the end, so the loop body never
  // runs.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) return e.path().filename();
  return "";
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

void writeRaw(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only a read error counts. An empty file sets the fail bit of `out`, not of `in`, and gives an
  // empty string.
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace ombrelyte::test
