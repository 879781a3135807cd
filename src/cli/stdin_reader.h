#pragma once

#include <optional>
#include <string>

namespace ombrelyte::cli {

// The one buffered reader (4096 bytes) over standard input. Everything the program reads
// from standard input goes through it, so no line read ahead is ever lost between callers.
class StdinReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // The next line without its line feed; at the end of input what was read before it, or
  // nothing when nothing was.
  std::optional<std::string> readRawLine();

 private:
  bool fill();

  char buffer_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

StdinReader& stdinReader();

}  // namespace ombrelyte::cli
