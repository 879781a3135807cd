#pragma once

#include <optional>
#include <string>

namespace ombrelyte::cli {

// The next line of standard input, read through stdinReader(), without surrounding white
// space. At the end of input what came before it, trimmed; the empty text when nothing did.
std::string readLine();

// Contract: prints `prompt` on standard output and reads one line from standard input with
// echo off, then restores echo and prints the line feed the terminal did not echo. Nothing,
// and no prompt, when standard input is no terminal. A terminating signal that arrives while
// echo is off (Ctrl-C at the prompt) restores echo before it ends the process as it would
// have anyway.
std::optional<std::string> readSecret(const std::string& prompt);

}  // namespace ombrelyte::cli
