#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/app.h"
#include "cli/command.h"

namespace ombrelyte::cli {

// What follows a wrong argument of `configure`.
inline constexpr std::string_view kConfigureUsageLine =
    "Verwendung: ombrelyte-client configure [--hostname <fqdn>] [--interval <min>] "
    "[--ipv4|--no-ipv4] [--ipv6|--no-ipv6] [--api-key-stdin] [--test] [--instance <name>]";

// What the command line of `configure` asks for; an absent value leaves the setting alone.
struct ConfigureOptions {
  std::optional<std::string> hostname;
  std::optional<std::int64_t> interval;
  std::optional<bool> ipv4;
  std::optional<bool> ipv6;
  bool apiKeyStdin = false;
  // After saving, one cycle as `once` runs it.
  bool test = false;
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
// with 1 before anything is saved. A host name given or typed that cannot work fails at once,
// before the key is asked for. With --test, after all that one cycle runs (not forced) in a
// context from `cycleContext`, called only then, and its message follows on standard output;
// the exit code is then the cycle's as `once` gives it: 0 when healthy, else 1.
CommandResult runConfigure(const App& app, const std::function<Context()>& cycleContext,
                           const std::vector<std::string>& args);

}  // namespace ombrelyte::cli
