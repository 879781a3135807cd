#pragma once

#include <string>
#include <string_view>

namespace ombrelyte::cli {

// Write errors on the two streams are ignored everywhere: there is nobody left to tell.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The message and a line feed on standard error, then exit code 1.
[[noreturn]] void fail(const std::string& message);

// The message on standard error as given (callers add the line feed), then exit code 64.
[[noreturn]] void usageExit(const std::string& message);

}  // namespace ombrelyte::cli
