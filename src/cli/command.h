#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ombrelyte::cli {

// Why a command ended without doing its work: the text main writes to standard error (it adds
// the final line feed) and the process's exit code.
struct CommandError {
  int exitCode = 1;
  std::string message;
};

// A command's exit code, or the failure that main reports.
using CommandResult = std::expected<int, CommandError>;

// The command could not do its work: exit code 1.
inline std::unexpected<CommandError> commandFailed(std::string message) {
  return std::unexpected(CommandError{.exitCode = 1, .message = std::move(message)});
}

// The command line was wrong: exit code 64.
inline std::unexpected<CommandError> usageFailed(std::string message) {
  return std::unexpected(CommandError{.exitCode = 64, .message = std::move(message)});
}

}  // namespace ombrelyte::cli
