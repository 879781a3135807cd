#pragma once

// Helpers for the self-update tests: gzip-compressed tar archives built in memory and fake
// programs on the search path.

#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ombrelyte::test {

struct TarEntry {
  enum class Type { kFile, kDirectory, kSymlink, kHardlink };
  std::string name;
  Type type = Type::kFile;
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
  explicit FakePrograms(const test::TempDir& dir);
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  void add(const std::string& name, const std::string& scriptBody) const;

 private:
  const test::TempDir& dir_;
  std::string oldPath_;
};

// Whether the process `pid` has ended (gone, or a zombie of whoever adopted it) within two
// seconds; a killed process takes a moment to go.
bool processEnds(const std::string& pid);

}  // namespace ombrelyte::test
