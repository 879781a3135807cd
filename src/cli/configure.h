#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.h"
#include "cli/command.h"

namespace ombrelyte::cli {

// What follows a wrong argument of `configure`.
inline constexpr std::string_view kConfigureUsageLine =
    "Verwendung: ombrelyte-client configure [--hostname <fqdn>] [--interval <min>] "
    "[--ipv4|--no-ipv4] [--ipv6|--no-ipv6] [--api-key-stdin] [--instance <name>]";

// What the command line of `configure` asks for; an absent value leaves the setting alone.
struct ConfigureOptions {
  std::optional<std::string> hostname;
  std::optional<std::int64_t> interval;
  std::optional<bool> ipv4;
  std::optional<bool> ipv6;
  bool apiKeyStdin = false;
};

// Contract: reads the arguments after the command word from left to right, the last
// occurrence of an option winning; an option value is the next argument whatever it looks
// like. "--instance" and its value are passed over: they chose the App's locations before the
// command started (chooseTarget). On a wrong argument its message, which the command's usage
// line follows.
std::expected<ConfigureOptions, std::string> parseConfigureArgs(
    const std::vector<std::string>& args);

// Creates or changes the configuration: stored file or defaults, then answers to prompts,
// then the options; validates, saves, resets the address cache and says what was saved.
// 0 after saving; a wrong argument fails with 64 and the usage line, every other failure
// with 1 before anything is saved.
CommandResult runConfigure(const App& app, const std::vector<std::string>& args);

}  // namespace ombrelyte::cli
