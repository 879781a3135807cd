/*
 * Builds a configuration in memory from the stored file or the defaults, lays prompts and options
 * over it, and writes it only once the whole of it validates. The steps of the command depend on
 * their order: the name is settled before the key is asked for, the address cache is removed only
 * after a successful save, and the optional test cycle is built last, from the saved values.
 * Helpers report failure through their results, and the command turns these into exit codes.
 */
#include "cli/configure.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "cli/instance.h"
#include "cli/output.h"
#include "cli/secret.h"
#include "cli/status_format.h"
#include "cli/systemd.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/cycle.h"
#include "core/hostname.h"

namespace ombrelyte::cli {
namespace {

constexpr std::string_view kNoTerminalHint =
    "Kein Terminal für die verdeckte Eingabe verfügbar.\n"
    "API-Key stattdessen über die Standardeingabe übergeben:\n"
    "  echo \"$KEY\" | sudo ombrelyte-client configure --hostname <fqdn> --api-key-stdin";

// A file that cannot be loaded and a file that is absent both lead to the defaults; the load error
// itself is not reported.
Config startingConfig(const Locations& locations) {
  auto loaded = ConfigStore(locations.configFile()).load();
  if (loaded && *loaded) return std::move(**loaded);
  return defaultConfig();
}

// A name given or typed is checked at once, before the key is asked for in vain; an empty one
// is left to the validation, which words it. A stored name is only validated with the rest.
Status askHostname(Config& config, const ConfigureOptions& options) {
  // The option wins over a stored name, even when its value is empty after trimming; the prompt
  // appears only when neither gives a name.
  if (options.hostname) {
    config.hostname = std::string(trimSpace(*options.hostname));
  } else if (config.hostname.empty()) {
    writeStdout("Hostname (z.B. home.example.org): ");
    config.hostname = readLine();
  } else {
    return {};
  }
  if (config.hostname.empty()) return {};
  return checkHostname(config.hostname);
}

// False when the key can be asked for on no terminal and none is stored.
bool askApiKey(Config& config, const ConfigureOptions& options) {
  // The line read replaces a stored key even when it is empty; validation then judges the result.
  if (options.apiKeyStdin) {
    config.apiKey = readLine();
    return true;
  }
  const std::optional<std::string> typed =
      readSecret("API-Key (" + std::string(kApiKeyPrefix) + "…, Eingabe unsichtbar): ");
  if (typed) {
    // Just pressing Enter at the prompt keeps the stored key.
    if (!typed->empty()) config.apiKey = *typed;
    return true;
  }
  return !config.apiKey.empty();
}

Status save(const Config& config, const Locations& locations) {
  auto saved = ConfigStore(locations.configFile()).save(config);
  if (saved) return {};
  std::string hint;
  // The hint about root is added only after a failed save by another user; who runs the command is
  // not checked beforehand.
  if (::geteuid() != 0) {
    hint = "\nSchreiben nach " + locations.configDir +
           " erfordert root — 'sudo ombrelyte-client configure'.";
  }
  return fail("Speichern fehlgeschlagen: " + saved.error().message + hint);
}

// The next cycle then pushes the address even when it did not change.
void resetAddressCache(const Locations& locations) {
  const std::string path = locations.addressCacheFile();
  // A file that does not exist counts as reset, as on the first configuration.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  // Kept at once, since building the strings below may change errno.
  const int err = errno;
  writeStderr("Hinweis: Zustandsdatei " + path + " ließ sich nicht zurücksetzen: " +
              systemError("remove " + path, err).message + "\n");
}

// A running instance must be restarted; any other is enabled and started at once, which also
// works for one that systemd has never seen.
std::string instanceHint(const App& app) {
  const std::string unit = serviceUnitOf(app.instance);
  // Only the exact answer "active" leads to the restart hint; any other text gets the enable
  // command.
  if (systemctlQuery({"is-active", unit}, app.systemctl).text == "active") {
    return "Dienst neu starten, damit die Änderungen greifen:\n  sudo systemctl restart " + unit +
           "\n";
  }
  return "Instanz starten und beim Systemstart mitstarten:\n  sudo systemctl enable --now "
         "ombrelyte-client@" +
         app.instance + "\n";
}

}  // namespace

std::expected<ConfigureOptions, std::string> parseConfigureArgs(
    const std::vector<std::string>& args) {
  ConfigureOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Guards the look at args[i + 1]. A value is taken without regard to its form: "--hostname
    // --test" sets the name to "--test" and leaves the test off.
    const bool hasValue = i + 1 < args.size();
    if (arg == "--ipv4" || arg == "--no-ipv4") {
      options.ipv4 = arg == "--ipv4";
    } else if (arg == "--ipv6" || arg == "--no-ipv6") {
      options.ipv6 = arg == "--ipv6";
    } else if (arg == "--hostname") {
      if (!hasValue) return std::unexpected("--hostname braucht einen Wert.");
      options.hostname = args[++i];
    } else if (arg == "--interval") {
      // A missing value and one that is no number end in the same message. Range is not checked
      // here, so a parsed -5 is passed on as it stands.
      const std::optional<std::int64_t> minutes = hasValue ? parseInt64(args[i + 1]) : std::nullopt;
      if (!minutes) return std::unexpected("--interval braucht eine Minutenzahl.");
      options.interval = *minutes;
      ++i;
    } else if (arg == "--api-key-stdin") {
      options.apiKeyStdin = true;
    } else if (arg == "--test") {
      options.test = true;
    } else if (arg == "--instance") {
      // The value is stepped over, or the next pass would refuse it as an unknown option.
      if (!hasValue) return std::unexpected("--instance braucht einen Namen.");
      ++i;
    } else {
      return std::unexpected("Unbekannte Option: " + arg);
    }
  }
  return options;
}

CommandResult runConfigure(const App& app, const std::function<Context()>& cycleContext,
                           const std::vector<std::string>& args) {
  const auto options = parseConfigureArgs(args);
  if (!options) return usageFailed(options.error() + "\n" + std::string(kConfigureUsageLine));

  Config config = startingConfig(app.locations);
  if (auto named = askHostname(config, *options); !named) {
    return commandFailed("Konfiguration ungültig: " + named.error().message);
  }
  if (!askApiKey(config, *options)) return commandFailed(std::string(kNoTerminalHint));
  // Applied only where the option was given, so "--no-ipv6" alone changes that one setting and
  // keeps the stored interval and IPv4 choice.
  if (options->interval) config.updateIntervalMinutes = *options->interval;
  if (options->ipv4) config.enableIpv4 = *options->ipv4;
  if (options->ipv6) config.enableIpv6 = *options->ipv6;

  // Judges stored, typed and given values together, before the file is touched.
  if (auto valid = config.validate(); !valid) {
    return commandFailed("Konfiguration ungültig: " + valid.error().message);
  }
  if (auto saved = save(config, app.locations); !saved) return commandFailed(saved.error().message);
  // Must come after the save, so a failed save leaves the cache as it was, and before the test
  // cycle is built, because building it reads the cache file.
  resetAddressCache(app.locations);
  writeStdout("Konfiguration gespeichert: " + app.locations.configFile() + "\n" +
              configSummary(config, ApiKeyLine::kLeftOut));
  // A named instance gets a hint in either case, while the plain service gets one only if systemd
  // knows it.
  if (!app.instance.empty()) {
    writeStdout(instanceHint(app));
  } else if (serviceIsKnown(app.systemctl)) {
    writeStdout("Dienst neu starten, damit die Änderungen greifen:\n  sudo systemctl restart " +
                std::string(kServiceUnit) + "\n");
  }
  if (!options->test) return 0;
  // The cycle `once` would run now; the cache was just reset, so it pushes.
  const CycleResult result = app.buildCycle(config)->run(cycleContext(), false);
  writeStdout(result.message + "\n");
  // The configuration stays saved when the test cycle is unhealthy; only the exit code tells.
  return result.isHealthy() ? 0 : 1;
}

}  // namespace ombrelyte::cli
