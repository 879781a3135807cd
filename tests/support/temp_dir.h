#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ombrelyte::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to file(name) with `mode`; returns the path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;
  // The names in the directory, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

// Points TMPDIR at `path` for the object's lifetime and restores it afterwards.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& path);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

// Makes `depth` folders "d" nested in one another under `dir` (which exists), with a file "f"
// in the deepest; each made from the one above by its descriptor, one open at a time, so that
// any depth can be made whatever the descriptor limit and PATH_MAX. False on any failure.
bool makeNestedFolders(const std::string& dir, int depth);

// The first name in the folder as the system lists it (".." and "." aside): the one that a
// sweep through the folder, listing it the same way, takes first. "" for an empty folder.
std::string firstListed(const std::string& dir);

// The permission bits of a file, or -1 when it cannot be examined.
int fileMode(const std::string& path);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Writes the text as it is (tests set up files without the atomic write on purpose).
void writeRaw(const std::string& path, const std::string& text);

}  // namespace ombrelyte::test
