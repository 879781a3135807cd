#pragma once

#include <string>

#include "base/log.h"

namespace ombrelyte::cli {

// Chooses the output form once, at process start: the journal form when JOURNAL_STREAM is
// set and not empty.
void initLogging();

// Writes one whole line to standard output in one write and tries to flush it to disk.
// Lines of different threads never interleave. Never reports a failure.
void logLine(LogLevel level, const std::string& message);
void logInfo(const std::string& message);
void logError(const std::string& message);

// The sink for every core component: drops DEBUG, passes the rest to logLine.
void logSink(LogLevel level, const std::string& message);
Log coreLog();

// The three-character journal priority prefix of a level.
std::string_view syslogPrefix(LogLevel level);

}  // namespace ombrelyte::cli
