#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ombrelyte {

// One of "DEBUG", "INFO", "WARN", "ERROR"; compared exactly.
using LogLevel = std::string_view;

// The handle through which core components report. The command package supplies the sink;
// a Log without one discards everything. Copies call the same function.
class Log {
 public:
  using Sink = std::function<void(LogLevel level, const std::string& message)>;

  Log() = default;
  explicit Log(Sink sink) : sink_(std::move(sink)) {}

  void debug(const std::string& message) const { emit("DEBUG", message); }
  void info(const std::string& message) const { emit("INFO", message); }
  void warn(const std::string& message) const { emit("WARN", message); }
  void error(const std::string& message) const { emit("ERROR", message); }

  void emit(LogLevel level, const std::string& message) const {
    if (sink_) sink_(level, message);
  }

 private:
  Sink sink_;
};

}  // namespace ombrelyte
