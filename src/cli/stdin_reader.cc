/*
 * Splits standard input into lines from a fixed buffer that lives as long as the program. The
 * unread bytes lie between pos_ and end_; readRawLine takes from there and calls fill only once
 * they are used up, since fill overwrites the buffer.
 */
#include "cli/stdin_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrelyte::cli {

bool StdinReader::fill() {
  if (eof_) return false;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer_, kBufferSize);
    // A signal can interrupt the read before data arrives; that is not the end of input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

bool StdinReader::tooLong(const std::string& line) {
  if (line.size() <= kMaxLineBytes) return false;
  // Both steps are needed: eof_ stops further reads, and moving pos_ drops what is already
  // buffered.
  eof_ = true;
  pos_ = end_;
  return true;
}

std::optional<std::string> StdinReader::readRawLine() {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ == end_ && !fill()) return any ? std::optional(line) : std::nullopt;
    any = true;
    const char* start = buffer_ + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl != nullptr) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      line.append(start, len);
      // Steps over the line feed. With "ab\ncd" buffered, the first call returns "ab" and leaves
      // pos_ at 3; the next starts at "cd".
      pos_ += len + 1;
      return tooLong(line) ? std::nullopt : std::optional(line);
    }
    line.append(start, end_ - pos_);
    pos_ = end_;
    if (tooLong(line)) return std::nullopt;
  }
}

StdinReader& stdinReader() {
  static StdinReader reader;
  return reader;
}

}  // namespace ombrelyte::cli
