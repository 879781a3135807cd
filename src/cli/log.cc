/*
 * Turns log messages into single lines on standard output, in one of two forms picked by a flag
 * that initLogging sets. Messages of the components pass coreLog's sink before they reach logLine;
 * direct callers skip that filter. The flag is written without the mutex, so initLogging belongs
 * before the first thread that logs.
 */
#include "cli/log.h"

#include "base/time.h"
#include "cli/output.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace ombrelyte::cli {
namespace {

bool journalMode = false;
std::mutex logMu;

// The three-character journal priority prefix of a level.
std::string_view syslogPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "<3>";
    case LogLevel::kWarn:
      return "<4>";
    case LogLevel::kDebug:
      return "<7>";
    case LogLevel::kInfo:
      break;
  }
  return "<6>";
}

void logSink(LogLevel level, const std::string& message) {
  if (level == LogLevel::kDebug) return;
  logLine(level, message);
}

}  // namespace

void initLogging() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  journalMode = stream != nullptr && *stream != '\0';
}

void logLine(LogLevel level, const std::string& message) {
  std::lock_guard lock(logMu);
  std::string line;
  // The journal adds its own time stamp and reads the level from the prefix: an error "x" becomes
  // "<3>x".
  if (journalMode) {
    line.append(syslogPrefix(level)).append(message);
  } else {
    line.append(formatLocal(std::chrono::system_clock::now()))
        .append(" [")
        .append(logLevelName(level))
        .append("] ")
        .append(message);
  }
  line.push_back('\n');
  writeStdout(line);
  // Fails for terminals, pipes and sockets; the line is written all the same.
  ::fsync(STDOUT_FILENO);
}

Log coreLog() { return Log(logSink); }

}  // namespace ombrelyte::cli
