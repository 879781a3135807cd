#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ombrelyte {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// "DEBUG", "INFO", "WARN" or "ERROR", as every log line shows it.
constexpr std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// The handle through which core components report. The command package supplies the sink;
// a Log without one discards everything. Copies call the same function.
class Log {
 public:
  using Sink = std::function<void(LogLevel level, const std::string& message)>;

  Log() = default;
  explicit Log(Sink sink) : sink_(std::move(sink)) {}

  void debug(const std::string& message) const { emit(LogLevel::kDebug, message); }
  void info(const std::string& message) const { emit(LogLevel::kInfo, message); }
  void warn(const std::string& message) const { emit(LogLevel::kWarn, message); }
  void error(const std::string& message) const { emit(LogLevel::kError, message); }

  void emit(LogLevel level, const std::string& message) const {
    if (sink_) sink_(level, message);
  }

 private:
  Sink sink_;
};

}  // namespace ombrelyte
