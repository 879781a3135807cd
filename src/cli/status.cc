#include "cli/status.h"

#include <unistd.h>

#include "cli/instance.h"
#include "cli/instance_list.h"
#include "cli/output.h"
#include "cli/status_format.h"
#include "cli/systemd.h"
#include "core/address_cache.h"
#include "core/config_store.h"
#include "core/ip_address.h"
#include "core/record_check_file.h"
#include "core/status_file.h"
#include "selfupdate/install_source.h"

namespace ombrelyte::cli {
namespace {

void printConfig(const Locations& locations) {
  const auto loaded = ConfigStore(locations.configFile()).load();
  if (!loaded) {
    const std::string hint =
        ::geteuid() != 0 ? " — Lesen erfordert ggf. root ('sudo ombrelyte-client status')" : "";
    writeStdout("  nicht lesbar: " + loaded.error().message + hint + "\n");
    return;
  }
  if (!*loaded) {
    writeStdout("  (noch nicht konfiguriert — 'sudo ombrelyte-client configure')\n");
    return;
  }
  const Config& config = **loaded;
  writeStdout(configSummary(config, ApiKeyLine::kMasked));
  if (auto valid = config.validate(); !valid) {
    writeStdout("  ⚠ ungültig: " + valid.error().message + "\n");
  }
}

void printLastPushed(const Locations& locations) {
  const PushedAddresses pushed = AddressCache(locations.addressCacheFile()).addresses();
  const std::string addresses = joinAddresses(pushed.ipv4, pushed.ipv6);
  writeStdout("Zuletzt gepusht: " + (addresses.empty() ? "(noch nichts)" : addresses) + "\n");
}

// The daemon block, from the status file.
void printDaemonStatus(const std::string& statusFile) {
  const std::optional<DaemonStatus> status = StatusFile(statusFile, "").load();
  if (!status) {
    writeStdout("Letzter Zyklus: (kein Daemon-Status gefunden)\n");
    return;
  }
  std::string block = "Letzter Zyklus: [" + status->state + "] " + status->message + "\n" +
                      "  geprüft:  " + formatTime(status->updatedAt) + "\n";
  if (status->lastSuccessAt) block += "  Erfolg:   " + formatTime(status->lastSuccessAt) + "\n";
  writeStdout(block);
}

// What the daemon's last check of the configured host name's record at the authoritative name
// servers found; nothing without a configuration, which names no host to check.
void printRecordCheck(const Locations& locations) {
  const auto config = ConfigStore(locations.configFile()).load();
  if (!config || !*config) return;
  const std::string& hostname = (**config).hostname;
  writeStdout(recordCheckBlock(RecordCheckFile(locations.recordCheckFile()).load(), hostname,
                               AddressCache(locations.addressCacheFile()).addresses()));
}

// The service state in one line, from at most three systemctl runs.
std::string serviceStatusLine(const SystemctlRunner& run, const std::string& unit) {
  const QueryAnswer load = unitLoadState(run, unit);
  if (!load.ok) {
    return "unbekannt — systemd nicht ansprechbar (anderes Init-System, Container oder Aufruf "
           "außerhalb des Systems?)";
  }
  if (load.text != "loaded") return "nicht installiert (systemd kennt " + unit + " nicht)";
  const std::string active = systemctlQuery({"is-active", unit}, run).text;
  if (active == "active") return "läuft (Log: journalctl -u " + unit + ")";
  const std::string enabled = systemctlQuery({"is-enabled", unit}, run).text;
  return active + ", Autostart: " + enabled + " — starten mit 'sudo systemctl start " + unit + "'";
}

// What the daemon's self-update worker would do with this installation.
std::string selfUpdateStatusLine(const BuildSettings& settings) {
  const selfupdate::SelfUpdatePlan plan = selfupdate::planSelfUpdate(
      std::string(settings.installSourceFile), settings.downloadSiteBaseUrl);
  const std::string source(selfupdate::installSourceName(plan.source));
  if (plan.manifestUrl) return "aktiv (" + source + ", Manifest " + *plan.manifestUrl + ")";
  return "aus (Installationsweg: " + source + ")";
}

}  // namespace

int runStatus(const App& app) {
  writeStdout("ombrelyte-client " + std::string(app.settings.version) + "\n");
  writeStdout("Konfiguration: " + app.locations.configFile() + "\n");
  printConfig(app.locations);
  printLastPushed(app.locations);
  printDaemonStatus(app.locations.statusFile());
  printRecordCheck(app.locations);
  writeStdout("Dienst: " + serviceStatusLine(app.systemctl, serviceUnitOf(app.instance)) + "\n");
  writeStdout("Self-Update: " + selfUpdateStatusLine(app.settings) + "\n");
  const std::string hooks = app.locations.hooksDir();
  writeStdout(hooksReport(hooks, scanHookDir(hooks, app.hookOwner)));
  if (app.instance.empty()) writeStdout(instanceList(app.locations));
  return 0;
}

}  // namespace ombrelyte::cli
