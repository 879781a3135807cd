/*
 * Prints what `status` shows, as text blocks or as one JSON document. runStatus gathers the facts
 * once, and most blocks are then drawn from that same snapshot; only the service line, the
 * self-update block, the hooks and the instance list look up more while printing. Each block
 * reports its own missing or unreadable source in words and lets the next one follow, so a normal
 * user without root still gets the rest.
 */
#include "cli/status.h"

#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "cli/instance.h"
#include "cli/instance_list.h"
#include "cli/output.h"
#include "cli/status_facts.h"
#include "cli/status_format.h"
#include "cli/status_json.h"
#include "cli/systemd.h"
#include "core/ip_address.h"
#include "core/status_file.h"
#include "selfupdate/install_source.h"
#include "selfupdate/release_state.h"
#include "selfupdate/signature.h"

namespace ombrelyte::cli {
namespace {

void printConfig(const StatusFacts& facts) {
  const auto& loaded = facts.config;
  if (!loaded) {
    const std::string hint =
        ::geteuid() != 0 ? " — Lesen erfordert ggf. root ('sudo ombrelyte-client status')" : "";
    writeStdout("  nicht lesbar: " + loaded.error().message + hint + "\n");
    if (!loaded.error().detail.empty()) writeStdout("    " + loaded.error().detail + "\n");
    return;
  }
  // Loading succeeded but there is no configuration, which is a normal state and no error.
  if (!*loaded) {
    writeStdout("  (noch nicht konfiguriert — 'sudo ombrelyte-client configure')\n");
    return;
  }
  const Config& config = **loaded;
  writeStdout(configSummary(config, ApiKeyLine::kMasked));
  // Validation comes after the summary, so an invalid configuration is still shown in full and the
  // reason stands below the values it concerns.
  if (auto valid = config.validate(); !valid) {
    writeStdout("  ⚠ ungültig: " + valid.error().message + "\n");
  }
}

void printLastPushed(const StatusFacts& facts) {
  const auto pushed = facts.pushed();
  // No value at all means the record may not be read; a value without addresses means that nothing
  // was pushed yet. The two must stay apart, or a user without rights would be told that no push
  // ever happened.
  if (!pushed) {
    writeStdout("Zuletzt gepusht: " + std::string(kUnreadableForUser) + "\n");
    return;
  }
  const std::string addresses = joinAddresses(pushed->addresses.ipv4, pushed->addresses.ipv6);
  if (addresses.empty()) {
    writeStdout("Zuletzt gepusht: (noch nichts)\n");
  } else {
    writeStdout("Zuletzt gepusht: " + addresses +
                (pushed->fromDaemonStatus ? " (laut Daemon-Status)" : "") + "\n");
  }
}

// The daemon block, from the status file.
void printDaemonStatus(const StatusFacts& facts) {
  const std::optional<DaemonStatus>& status = facts.daemon;
  if (!status) {
    // A file that exists but is closed to this user gets a different text from one that was not
    // found.
    writeStdout(facts.statusAccess == FileAccess::kUnreadable
                    ? "Letzter Zyklus: " + std::string(kUnreadableForUser) + "\n"
                    : "Letzter Zyklus: (kein Daemon-Status gefunden)\n");
    return;
  }
  std::string block = "Letzter Zyklus: [" + status->state + "] " + status->message + "\n" +
                      "  geprüft:  " + formatTime(status->updatedAt) + "\n";
  if (status->lastSuccessAt) block += "  Erfolg:   " + formatTime(status->lastSuccessAt) + "\n";
  writeStdout(block);
}

// What the daemon's last check of the host name's record at the authoritative name servers
// found; nothing where no host name is known, since there is then no host to check.
void printRecordCheck(const StatusFacts& facts) {
  const std::optional<std::string> hostname = facts.recordHostname();
  if (!hostname) return;
  if (facts.recordAccess == FileAccess::kUnreadable) {
    writeStdout("DNS-Eintrag: " + std::string(kUnreadableForUser) + "\n");
    return;
  }
  const auto pushed = facts.pushed();
  // Unknown pushed addresses are passed as an empty set, so the block still appears when only the
  // push record is unreadable.
  writeStdout(recordCheckBlock(facts.record, *hostname,
                               pushed ? pushed->addresses : PushedAddresses{},
                               facts.shownFamilies(), facts.switchedOffFamilies()));
}

// The service state in one line, from at most three systemctl runs.
std::string serviceStatusLine(const SystemctlRunner& run, const std::string& unit) {
  // The queries go from general to specific and stop at the first that settles the answer: no
  // reply from systemd, unit not loaded, unit running. Only a loaded unit that is not active costs
  // the third run.
  const QueryAnswer load = unitLoadState(run, unit);
  if (!load.ok) {
    return "unbekannt — systemd nicht ansprechbar (anderes Init-System, Container oder Aufruf "
           "außerhalb des Systems?)";
  }
  if (load.text != "loaded") return "nicht installiert (systemd kennt " + unit + " nicht)";
  // Only the text is used: is-active exits non-zero for a stopped unit but still prints its state.
  const std::string active = systemctlQuery({"is-active", unit}, run).text;
  if (active == "active") return "läuft (Log: journalctl -u " + unit + ")";
  const std::string enabled = systemctlQuery({"is-enabled", unit}, run).text;
  // A stopped unit without autostart reads "inactive, Autostart: disabled — starten mit ...".
  return active + ", Autostart: " + enabled + " — starten mit 'sudo systemctl start " + unit + "'";
}

// What the daemon's self-update worker would do with this installation, then the keys it
// trusts and what its last check found.
std::string selfUpdateBlock(const BuildSettings& settings, const Locations& locations) {
  const selfupdate::SelfUpdatePlan plan = selfupdate::planSelfUpdate(
      std::string(settings.installSourceFile), settings.downloadSiteBaseUrl);
  const selfupdate::TrustedKeys trusted = selfupdate::trustedKeysFrom(settings.updatePublicKeys);
  const std::string source(selfupdate::installSourceName(plan.source));
  std::string block = "Self-Update: ";
  // Both are needed: a manifest to ask and keys to check a release with. With a manifest but a key
  // problem the line says "aus", and the next line gives the reason.
  if (plan.manifestUrl && trusted.problem.empty()) {
    block += "aktiv (" + source + ", Manifest " + *plan.manifestUrl + ")\n";
  } else {
    block += "aus (Installationsweg: " + source + ")\n";
  }
  // Without usable keys the block ends here and the record of the last check is not read.
  if (!trusted.problem.empty()) return block + "  Schlüssel: keine (" + trusted.problem + ")\n";
  std::string ids;
  for (const selfupdate::PublicKey& key : trusted.keys) {
    ids += (ids.empty() ? "" : ", ") + selfupdate::keyIdText(key.keyId);
  }
  const auto check = selfupdate::CheckRecordFile(locations.updateCheckFile()).load();
  const std::string last =
      check ? formatTime(check->checkedAt) + " — " + escapeControl(check->result) : "noch keine";
  return block + "  Schlüssel: " + ids + "; letzte Prüfung: " + last + "\n";
}

}  // namespace

int runStatus(const App& app, const std::vector<std::string>& args) {
  const StatusFacts facts = readStatusFacts(app.locations);
  // Every other word after the command stays ignored.
  if (std::find(args.begin(), args.end(), "--json") != args.end()) {
    // Nothing else is printed in this mode, so the output can be parsed as a whole.
    writeStdout(statusJson(app, facts) + "\n");
    return 0;
  }
  writeStdout("ombrelyte-client " + std::string(app.settings.version) + "\n");
  writeStdout("Konfiguration: " + app.locations.configFile() + "\n");
  printConfig(facts);
  printLastPushed(facts);
  printDaemonStatus(facts);
  printRecordCheck(facts);
  writeStdout("Dienst: " + serviceStatusLine(app.systemctl, serviceUnitOf(app.instance)) + "\n");
  writeStdout(selfUpdateBlock(app.settings, app.locations));
  const std::string hooks = app.locations.hooksDir();
  writeStdout(hooksReport(hooks, scanHookDir(hooks, app.hookOwner)));
  // Without a chosen instance app.locations are the base directories, below which the instances
  // live. For a chosen one they are that instance's own, so the list is left out.
  if (app.instance.empty()) writeStdout(instanceList(app.locations));
  // The exit code says only that the report was printed; a stopped service or an invalid
  // configuration does not change it.
  return 0;
}

}  // namespace ombrelyte::cli
