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

// The log of every component: drops DEBUG, passes the rest to logLine.
Log coreLog();

}  // namespace ombrelyte::cli
