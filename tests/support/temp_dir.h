#pragma once

#include <string>

namespace ombrelyte::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The permission bits of a file, or -1 when it cannot be examined.
int fileMode(const std::string& path);

// Writes the text as it is (tests set up files without the atomic write on purpose).
void writeRaw(const std::string& path, const std::string& text);

}  // namespace ombrelyte::testing
