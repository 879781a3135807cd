/*
 * Builds the status report as one JSON object out of facts read beforehand, plus live systemctl
 * queries, the self-update plan and a scan of the hook directory. A builder function makes each
 * block as its own writer, and four of them also add findings to a shared Health. Health keeps the
 * worst level and every reason, and statusJson writes it near the top of the object. The builders
 * that can add findings therefore have to run before the verdict is written, although their blocks
 * come after it in the output.
 */
#include "cli/status_json.h"

#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/status_format.h"
#include "cli/systemd.h"
#include "core/hook_dir.h"
#include "selfupdate/install_source.h"

namespace ombrelyte::cli {
namespace {

using json::ObjectWriter;
constexpr auto kIndented = ObjectWriter::Style::kIndented;

std::string_view accessName(FileAccess access) {
  switch (access) {
    case FileAccess::kMissing:
      return "missing";
    case FileAccess::kUnreadable:
      return "unreadable";
    case FileAccess::kRead:
      break;
  }
  // Stands after the switch so that every path returns a value; kRead breaks out to here.
  return "read";
}

void optionalTime(ObjectWriter& w, std::string_view key, const std::optional<ZonedTime>& time) {
  if (time) {
    w.string(key, formatRfc3339(*time));
  } else {
    w.null(key);
  }
}

void optionalString(ObjectWriter& w, std::string_view key, const std::optional<std::string>& text) {
  if (text) {
    w.string(key, *text);
  } else {
    w.null(key);
  }
}

// What the verdict is built from, each finding with its reason.
class Health {
 public:
  // Ordered from best to worst, as add() compares the levels with > and write() uses them as an
  // index. A new level needs its place in this order and a name at the same place in kNames.
  enum class Level { kOk, kUnknown, kWarning, kError };

  void add(Level level, std::string reason) {
    // The level only rises: a kWarning followed by a kError gives "error", and a later kUnknown
    // leaves it there. The reason is kept in either case, so the list can hold findings milder
    // than the verdict.
    if (level > level_) level_ = level;
    reasons_.push_back(std::move(reason));
  }

  void write(ObjectWriter& w) const {
    static constexpr std::string_view kNames[] = {"ok", "unknown", "warning", "error"};
    ObjectWriter health(kIndented);
    health.string("verdict", kNames[static_cast<int>(level_)]);
    health.stringList("reasons", reasons_);
    w.object("health", health);
  }

 private:
  Level level_ = Level::kOk;
  std::vector<std::string> reasons_;
};

// Tells four outcomes apart in order: a load error, no file, a configuration that fails
// validation, and a good one. An invalid configuration did load, so its values are still written
// next to the error; the first two outcomes have no values to show.
ObjectWriter configurationObject(const Locations& locations, const StatusFacts& facts,
                                 Health& health) {
  ObjectWriter w(kIndented);
  w.string("path", locations.configFile());
  w.string("file", accessName(facts.configAccess));
  const Config* config = facts.loadedConfig();
  std::optional<std::string> problem;
  std::string_view state = "ok";
  if (!facts.config) {
    problem = facts.config.error().message;
    // Only a refused permission is "unreadable"; a file that could be read but not loaded is
    // "broken" and becomes an error finding below.
    state = facts.configAccess == FileAccess::kUnreadable ? "unreadable" : "broken";
    // The daemon's own state tells whether the configuration works; it reads the file as root.
    if (facts.configAccess != FileAccess::kUnreadable) {
      health.add(Health::Level::kError, "Konfiguration nicht lesbar: " + *problem);
    }
  } else if (!config) {
    state = "missing";
    health.add(Health::Level::kError, "nicht konfiguriert");
  } else if (auto valid = config->validate(); !valid) {
    state = "invalid";
    problem = valid.error().message;
    health.add(Health::Level::kError, "Konfiguration ungültig: " + *problem);
  }
  w.string("state", state);
  optionalString(w, "error", problem);
  if (config) {
    w.string("hostname", config->hostname);
    // The key leaves the program only in its masked form, here as in the text report.
    w.string("apiKey", maskApiKey(config->apiKey));
    w.integer("updateIntervalMinutes", config->updateIntervalMinutes);
    w.boolean("enableIpv4", config->enableIpv4);
    w.boolean("enableIpv6", config->enableIpv6);
  } else {
    // These are the keys of the branch above. A key added there has to be added here too, or it
    // would vanish from the object when no configuration loaded.
    for (std::string_view key :
         {"hostname", "apiKey", "updateIntervalMinutes", "enableIpv4", "enableIpv6"}) {
      w.null(key);
    }
  }
  return w;
}

// Takes no Health, so missing addresses do not change the verdict.
ObjectWriter lastPushedObject(const StatusFacts& facts) {
  ObjectWriter w(kIndented);
  w.string("file", accessName(facts.cacheAccess));
  const auto pushed = facts.pushed();
  if (!pushed) {
    for (std::string_view key : {"source", "ipv4", "ipv6"}) w.null(key);
    return w;
  }
  // Names where the addresses came from: "daemonStatus" means the cache was refused to this user
  // and the daemon's status stood in for it.
  w.string("source", pushed->fromDaemonStatus ? "daemonStatus" : "addressCache");
  w.string("ipv4", pushed->addresses.ipv4);
  w.string("ipv6", pushed->addresses.ipv6);
  return w;
}

ObjectWriter lastCycleObject(const StatusFacts& facts, Health& health) {
  ObjectWriter w(kIndented);
  w.string("file", accessName(facts.statusAccess));
  const std::optional<DaemonStatus>& status = facts.daemon;
  if (!status) {
    // A refused file leaves the daemon's state open, hence kUnknown; a status absent for another
    // reason is a kWarning.
    if (facts.statusAccess == FileAccess::kUnreadable) {
      health.add(Health::Level::kUnknown, "Daemon-Status nicht lesbar");
    } else {
      health.add(Health::Level::kWarning, "kein Daemon-Status gefunden");
    }
    for (std::string_view key :
         {"state", "message", "hostname", "updatedAt", "lastSuccessAt", "daemonVersion"}) {
      w.null(key);
    }
    return w;
  }
  // Both states rank as errors. Any other state except "ok" ranks as a warning, including one this
  // code does not know, so a new state cannot pass as healthy.
  if (status->state == "error" || status->state == "idle") {
    health.add(Health::Level::kError, "Daemon [" + status->state + "]: " + status->message);
  } else if (status->state != "ok") {
    health.add(Health::Level::kWarning, "Daemon [" + status->state + "]: " + status->message);
  }
  w.string("state", status->state);
  w.string("message", status->message);
  w.string("hostname", status->hostname);
  optionalTime(w, "updatedAt", status->updatedAt);
  optionalTime(w, "lastSuccessAt", status->lastSuccessAt);
  w.string("daemonVersion", status->daemonVersion);
  return w;
}

// Nothing where no host name is known, as the report then shows no DNS block.
std::optional<ObjectWriter> dnsRecordObject(const StatusFacts& facts, Health& health) {
  const std::optional<std::string> hostname = facts.recordHostname();
  if (!hostname) return std::nullopt;
  ObjectWriter w(kIndented);
  w.string("file", accessName(facts.recordAccess));
  w.string("hostname", *hostname);
  const std::optional<RecordCheckRecord>& record = facts.record;
  // The same three conditions as in recordCheckBlock, so both forms of the report agree on when a
  // check counts. The code after the early return relies on them when it dereferences record.
  const bool checked = record && record->checkedAt && record->hostname == *hostname;
  const FamilySwitches shown = facts.shownFamilies();
  if (!checked) {
    // "unreadable" tells a monitoring tool that a check may exist but is closed to this user;
    // "notChecked" covers no record, no time of check and another host name.
    w.string("verdict",
             facts.recordAccess == FileAccess::kUnreadable ? "unreadable" : "notChecked");
    for (std::string_view key : {"ipv4", "ipv6", "error", "checkedAt"}) w.null(key);
    w.objectList("staleRecords", {});
    return w;
  }
  if (record->verdict == RecordVerdict::kMismatch) {
    health.add(Health::Level::kWarning, "DNS-Eintrag weicht ab");
  }
  // A record without a verdict is written as unknown, and adds no finding.
  w.string("verdict", recordVerdictName(record->verdict.value_or(RecordVerdict::kUnknown)));
  // A family that is not shown becomes null, while a shown one without an answer becomes an empty
  // string, so readers can tell the two apart.
  optionalString(w, "ipv4", shown.ipv4 ? std::optional(record->ipv4) : std::nullopt);
  optionalString(w, "ipv6", shown.ipv6 ? std::optional(record->ipv6) : std::nullopt);
  optionalString(w, "error", record->error.empty() ? std::nullopt : std::optional(record->error));
  optionalTime(w, "checkedAt", record->checkedAt);
  // Records of families switched off that the servers still answered.
  std::vector<ObjectWriter> stale;
  const FamilySwitches off = facts.switchedOffFamilies();
  const auto staleRecord = [&](bool switchedOff, std::string_view family,
                               const std::string& answer) {
    // "NXDOMAIN" and "NODATA" mean that no address record is left, so only real addresses are
    // listed as stale.
    if (!switchedOff || !isAddressAnswer(answer)) return;
    ObjectWriter s(kIndented);
    s.string("family", family);
    s.string("record", answer);
    stale.push_back(std::move(s));
  };
  staleRecord(off.ipv4, "ipv4", record->ipv4);
  staleRecord(off.ipv6, "ipv6", record->ipv6);
  w.objectList("staleRecords", stale);
  return w;
}

// The same runs as the report's service line: the load state, then the active state, then,
// for a unit that does not run, whether it starts at boot.
ObjectWriter serviceObject(const SystemctlRunner& run, Health& health) {
  ObjectWriter w(kIndented);
  const std::string unit(kServiceUnit);
  w.string("unit", unit);
  const QueryAnswer load = unitLoadState(run);
  // False when systemctl gave no answer, for instance where it is not installed.
  w.boolean("systemd", load.ok);
  // A unit that is not loaded, e.g. "not-found", ends the queries here and adds no finding: a
  // machine without the service is not reported as unhealthy for that.
  if (!load.ok || load.text != "loaded") {
    optionalString(w, "loadState", load.ok ? std::optional(load.text) : std::nullopt);
    w.null("activeState");
    w.null("enabledState");
    return w;
  }
  w.string("loadState", load.text);
  const std::string active = systemctlQuery({"is-active", unit}, run).text;
  w.string("activeState", active);
  // Only the exact word "active" counts as running, so "inactive", "failed" and "activating" all
  // go on to the error finding and the third query.
  if (active == "active") {
    w.null("enabledState");
    return w;
  }
  health.add(Health::Level::kError, "Dienst läuft nicht (" + active + ")");
  w.string("enabledState", systemctlQuery({"is-enabled", unit}, run).text);
  return w;
}

// Only makes the plan and describes it; "active" is true exactly when the plan has a manifest URL.
ObjectWriter selfUpdateObject(const BuildSettings& settings) {
  const selfupdate::SelfUpdatePlan plan = selfupdate::planSelfUpdate(
      std::string(settings.installSourceFile), settings.downloadSiteBaseUrl);
  ObjectWriter w(kIndented);
  w.boolean("active", plan.manifestUrl.has_value());
  w.string("installSource", selfupdate::installSourceName(plan.source));
  optionalString(w, "manifestUrl", plan.manifestUrl);
  return w;
}

ObjectWriter hooksObject(const std::string& dir, const HookDirScan& scan) {
  ObjectWriter w(kIndented);
  w.string("dir", dir);
  // Indexed by the numeric value of scan.dir, so the order must match the enumerators of
  // HookDirScan::Dir.
  static constexpr std::string_view kDirNames[] = {"missing", "usable", "refused"};
  w.string("state", kDirNames[static_cast<int>(scan.dir)]);
  optionalString(
      w, "refusal",
      scan.dir == HookDirScan::Dir::kRefused ? std::optional(scan.refusal) : std::nullopt);
  std::vector<std::string> run;
  // Lists the names of the hooks found; without a Health parameter, skipped files or a refused
  // directory leave the verdict alone.
  for (const FoundHook& hook : scan.hooks) run.push_back(hook.name);
  w.stringList("run", run);
  std::vector<ObjectWriter> skipped;
  for (const SkippedHook& s : scan.skipped) {
    ObjectWriter hook(kIndented);
    hook.string("name", s.name);
    hook.string("reason", s.reason);
    skipped.push_back(std::move(hook));
  }
  w.objectList("skipped", skipped);
  return w;
}

}  // namespace

std::string statusJson(const App& app, const StatusFacts& facts) {
  // Each block adds its findings, so all are made before the verdict is written.
  Health health;
  // The order of these calls is also the order of the reasons: configuration, last cycle, DNS
  // record, service.
  const ObjectWriter configuration = configurationObject(app.locations, facts, health);
  const ObjectWriter lastPushed = lastPushedObject(facts);
  const ObjectWriter lastCycle = lastCycleObject(facts, health);
  const std::optional<ObjectWriter> dnsRecord = dnsRecordObject(facts, health);
  const ObjectWriter service = serviceObject(app.systemctl, health);
  const std::string hooksDir = app.locations.hooksDir();

  ObjectWriter w(kIndented);
  w.string("version", app.settings.version);
  health.write(w);
  w.object("configuration", configuration);
  w.object("lastPushed", lastPushed);
  w.object("lastCycle", lastCycle);
  if (dnsRecord) {
    w.object("dnsRecord", *dnsRecord);
  } else {
    w.null("dnsRecord");
  }
  w.object("service", service);
  w.object("selfUpdate", selfUpdateObject(app.settings));
  w.object("hooks", hooksObject(hooksDir, scanHookDir(hooksDir, app.hookOwner)));
  return w.finish();
}

}  // namespace ombrelyte::cli
