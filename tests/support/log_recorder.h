#pragma once

#include <string>
#include <vector>

#include "base/log.h"

namespace ombrelyte::test {

// Records what a component logs, one "LEVEL message" entry per line, so a test can compare the
// exact lines the operator would read.
struct LogRecorder {
  std::vector<std::string> lines;

  // A log that appends to `lines` for as long as this recorder lives.
  Log log() {
    return Log([this](LogLevel level, const std::string& message) {
      lines.push_back(std::string(logLevelName(level)) + " " + message);
    });
  }
};

}  // namespace ombrelyte::test
