#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/configure.h"
#include "cli/daemon.h"
#include "cli/instance.h"
#include "cli/log.h"
#include "cli/once.h"
#include "cli/output.h"
#include "cli/signals.h"
#include "cli/status.h"
#include "cli/stdin_reader.h"
#include "settings/settings.h"

namespace ombrelyte::cli {
namespace {

constexpr std::string_view kUsage =
    "ombrelyte-client %s — Ombrelyte DynDNS-Client für Linux\n"
    "\n"
    "Verwendung: ombrelyte-client <befehl>\n"
    "\n"
    "  run          Daemon-Modus (wird von systemd gestartet; endlos)\n"
    "  configure    Konfiguration anlegen/ändern (root; fragt fehlende Werte ab)\n"
    "               [--hostname <fqdn>] [--interval <min>] [--ipv4|--no-ipv4]\n"
    "               [--ipv6|--no-ipv6] [--api-key-stdin] [--test]\n"
    "  once         Einen Update-Zyklus ausführen [--force]\n"
    "  status       Konfiguration und Daemon-Zustand anzeigen\n"
    "  version      Version ausgeben\n"
    "\n"
    "Weitere Hostnamen: run, configure, once und status mit --instance <name> wirken auf\n"
    "die Instanz <name> (eigene Konfiguration, eigener Dienst ombrelyte-client@<name>).\n";

void usage(const App& app) {
  std::string text(kUsage);
  text.replace(text.find("%s"), 2, app.settings.version);
  writeStdout(text);
}

// The failure's message and a line feed on standard error, or nothing; then the exit code.
int report(const CommandResult& result) {
  if (result) return *result;
  writeStderr(result.error().message + "\n");
  return result.error().exitCode;
}

int dispatch(const App& app, const std::vector<std::string>& args) {
  if (args.size() < 2) {
    usage(app);
    return 64;
  }
  const std::string& word = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (word == "once") return report(runOnce(app, signalContext(), rest));
  // Signals keep their default while configure reads the key; only a test cycle watches them.
  if (word == "configure") return report(runConfigure(app, signalContext, rest));
  if (word == "status") return runStatus(app, rest);
  if (word == "version" || word == "--version" || word == "-v") {
    writeStdout(std::string(app.settings.version) + "\n");
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h") {
    usage(app);
    return 0;
  }
  writeStderr("Unbekannter Befehl: " + word + "\n\n");
  usage(app);
  return 64;
}

}  // namespace
}  // namespace ombrelyte::cli

// The composition root: the one place that reads the build settings and the environment's
// locations, builds the App and ends the process.
int main(int argc, char** argv) {
  using namespace ombrelyte::cli;
  // A reader of our output that went away must not end us: the write fails, the line is
  // dropped and the work goes on. Children get the default back (see runProcess).
  std::signal(SIGPIPE, SIG_IGN);
  initLogging();
  (void)stdinReader();
  const std::vector<std::string> args(argv, argv + argc);
  const ombrelyte::Locations base = ombrelyte::Locations::fromEnvironment();
  Target target{.locations = base, .instance = {}, .base = base};
  if (args.size() >= 2 && takesInstanceOption(args[1])) {
    auto chosen =
        chooseTarget(args[1], std::vector<std::string>(args.begin() + 2, args.end()), base);
    if (!chosen) return report(std::unexpected(std::move(chosen.error())));
    target = std::move(*chosen);
  }
  const App app = realApp(ombrelyte::kBuildSettings, std::move(target), coreLog());
  if (args.size() >= 2 && args[1] == "run") {
    // Ends at once, without running static destructors under the feet of the signal watcher,
    // the one thread left; every line is already written.
    std::_Exit(runDaemon(app, signalContext()));
  }
  return dispatch(app, args);
}
