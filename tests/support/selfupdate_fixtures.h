#pragma once

// Helpers for the self-update tests: a scratch directory, a log recorder, gzip-compressed tar
// archives built in memory, and fake programs on the search path.

#include <cstddef>
#include <string>
#include <vector>

#include "core/log.h"

namespace ombrelyte::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to file(name) with `mode`; returns the path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;
  // The names in the directory, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

std::string readWhole(const std::string& path);

// Records log lines as "LEVEL message".
struct LogRecorder {
  std::vector<std::string> lines;
  Log log();
};

struct TarEntry {
  enum class Type { File, Directory, Symlink, Hardlink };
  std::string name;
  Type type = Type::File;
  std::string content{};
  // For File: this many zero bytes follow `content`, streamed rather than held in memory.
  std::size_t zeros = 0;
  // For Symlink and Hardlink.
  std::string target{};
};

// A ustar archive of the entries, gzip-compressed unless `gzip` is false.
std::string makeTarball(const std::vector<TarEntry>& entries, bool gzip = true);

// Puts an executable shell script named `name` into `dir` and `dir` in front of PATH for the
// fixture's lifetime; PATH is restored afterwards.
class FakePrograms {
 public:
  explicit FakePrograms(const ScratchDir& dir);
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  void add(const std::string& name, const std::string& scriptBody) const;

 private:
  const ScratchDir& dir_;
  std::string oldPath_;
};

}  // namespace ombrelyte::test
