#include "cli/configure.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "cli/fail.h"
#include "cli/secret.h"
#include "cli/status_format.h"
#include "cli/systemd.h"
#include "core/config.h"
#include "core/config_store.h"

namespace ombrelyte::cli {
namespace {

constexpr std::string_view kUsageLine =
    "Verwendung: ombrelyte-client configure [--hostname <fqdn>] [--interval <min>] "
    "[--ipv4|--no-ipv4] [--ipv6|--no-ipv6] [--api-key-stdin]\n";

constexpr std::string_view kNoTerminalHint =
    "Kein Terminal für die verdeckte Eingabe verfügbar.\n"
    "API-Key stattdessen über die Standardeingabe übergeben:\n"
    "  echo \"$KEY\" | sudo ombrelyte-client configure --hostname <fqdn> --api-key-stdin";

// A decimal integer: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseMinutes(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Read with the sign so that the most negative value still fits.
  const std::string signedText = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

Config startingConfig(const Locations& locations) {
  auto loaded = ConfigStore(locations.configFile()).load();
  if (loaded && *loaded) return std::move(**loaded);
  return newConfig();
}

void askHostname(Config& config, const ConfigureOptions& options) {
  if (options.hostname) {
    config.hostname = std::string(trimSpace(*options.hostname));
  } else if (config.hostname.empty()) {
    writeStdout("Hostname (z.B. home.example.org): ");
    config.hostname = readLine();
  }
}

void askApiKey(Config& config, const ConfigureOptions& options) {
  if (options.apiKeyStdin) {
    config.apiKey = readLine();
    return;
  }
  const std::optional<std::string> typed =
      readSecret("API-Key (" + std::string(kApiKeyPrefix) + "…, Eingabe unsichtbar): ");
  if (typed) {
    if (!typed->empty()) config.apiKey = *typed;
    return;
  }
  if (config.apiKey.empty()) fail(std::string(kNoTerminalHint));
}

void save(const Config& config, const Locations& locations) {
  auto saved = ConfigStore(locations.configFile()).save(config);
  if (saved) return;
  std::string hint;
  if (::geteuid() != 0) {
    hint = "\nSchreiben nach " + locations.configDir +
           " erfordert root — 'sudo ombrelyte-client configure'.";
  }
  fail("Speichern fehlgeschlagen: " + saved.error().error() + hint);
}

// The next cycle then pushes the address even when it did not change.
void resetAddressCache(const Locations& locations) {
  const std::string path = locations.ipStateFile();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  writeStderr("Hinweis: Zustandsdatei " + path + " ließ sich nicht zurücksetzen: remove " + path +
              ": " + std::strerror(err) + "\n");
}

void printSummary(const Config& config, const Locations& locations) {
  writeStdout("Konfiguration gespeichert: " + locations.configFile() + "\n" +
              "  Hostname:  " + config.hostname + "\n" +
              "  Intervall: " + std::to_string(config.updateIntervalMinutes) + " min\n" +
              "  IPv4:      " + onOff(config.enableIpv4) + "\n" +
              "  IPv6:      " + onOff(config.enableIpv6) + "\n");
}

}  // namespace

std::expected<ConfigureOptions, std::string> parseConfigureArgs(
    const std::vector<std::string>& args) {
  ConfigureOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--ipv4" || arg == "--no-ipv4") {
      options.ipv4 = arg == "--ipv4";
    } else if (arg == "--ipv6" || arg == "--no-ipv6") {
      options.ipv6 = arg == "--ipv6";
    } else if (arg == "--hostname") {
      if (!hasValue) return std::unexpected("--hostname braucht einen Wert.");
      options.hostname = args[++i];
    } else if (arg == "--interval") {
      const std::optional<std::int64_t> minutes =
          hasValue ? parseMinutes(args[i + 1]) : std::nullopt;
      if (!minutes) return std::unexpected("--interval braucht eine Minutenzahl.");
      options.interval = *minutes;
      ++i;
    } else if (arg == "--api-key-stdin") {
      options.apiKeyStdin = true;
    } else {
      return std::unexpected("Unbekannte Option: " + arg);
    }
  }
  return options;
}

void usageError(const std::string& message) { usageExit(message + "\n" + std::string(kUsageLine)); }

void runConfigure(const App& app, const std::vector<std::string>& args) {
  const auto options = parseConfigureArgs(args);
  if (!options) usageError(options.error());

  Config config = startingConfig(app.locations);
  askHostname(config, *options);
  askApiKey(config, *options);
  if (options->interval) config.updateIntervalMinutes = *options->interval;
  if (options->ipv4) config.enableIpv4 = *options->ipv4;
  if (options->ipv6) config.enableIpv6 = *options->ipv6;

  if (auto valid = config.validate(); !valid) {
    fail("Konfiguration ungültig: " + valid.error().error());
  }
  save(config, app.locations);
  resetAddressCache(app.locations);
  printSummary(config, app.locations);
  if (serviceIsKnown()) {
    writeStdout("Dienst neu starten, damit die Änderungen greifen:\n  sudo systemctl restart " +
                std::string(kServiceUnit) + "\n");
  }
}

}  // namespace ombrelyte::cli
