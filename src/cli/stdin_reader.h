#pragma once

#include <optional>
#include <string>

namespace ombrelyte::cli {

// The one buffered reader (4096 bytes) over standard input. Everything the program reads
// from standard input goes through it, so no line read ahead is ever lost between callers.
class StdinReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // Longest line taken; a key, a host name or an answer is far shorter.
  static constexpr std::size_t kMaxLineBytes = 4096;

  // The next line without its line feed; at the end of input what was read before it, or
  // nothing when nothing was. A line longer than kMaxLineBytes is nothing as well and ends
  // the input: nothing after it is read, so endless input never fills memory.
  std::optional<std::string> readRawLine();

 private:
  bool fill();
  // Whether the line is beyond the limit; if so, the input ends here.
  bool tooLong(const std::string& line);

  char buffer_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

StdinReader& stdinReader();

}  // namespace ombrelyte::cli
