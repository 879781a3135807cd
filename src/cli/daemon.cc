#include "cli/daemon.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/duration.h"
#include "cli/sdnotify.h"
#include "core/config_store.h"
#include "core/status_file.h"

namespace ombrelyte::cli {
namespace {

constexpr std::int64_t kIdleRecheckMinutes = 1;
constexpr std::int64_t kFatalBackoffMinutes = 30;

std::string minutesText(std::int64_t minutes) {
  return durationText(std::chrono::minutes(minutes));
}

Result<Config> loadDaemonConfig(const std::string& path) {
  auto config = loadValidConfig(path);
  if (!config) return config;
  if (auto range = checkIntervalRange(config->updateIntervalMinutes); !range) {
    return std::unexpected(range.error());
  }
  return config;
}

void writeRecord(const App& app, const StatusFile& status, const DaemonStatus& record) {
  status.write(record, *app.clock);
  notifyStatus("[" + record.state + "] " + record.message);
}

WaitResult waitMinutes(const App& app, std::int64_t minutes, const Context& ctx,
                       const Notification& updateInstalled) {
  return app.clock->wait(std::chrono::minutes(minutes), ctx, {updateInstalled});
}

// Tells which of the two events ended a wait; when both are ready either answer is right.
int endAfterWait(const Context& ctx, const Log& log) {
  if (ctx.cancelled()) {
    log.info("Beende auf Signal.");
  } else {
    log.info("Update installiert — Daemon beendet sich, systemd startet die neue Version.");
  }
  return 0;
}

// The record's last success, or nothing without a record.
std::optional<ZonedTime> lastSuccessFrom(const std::optional<DaemonStatus>& record) {
  if (!record) return std::nullopt;
  return record->lastSuccessAt;
}

}  // namespace

Status checkIntervalRange(std::int64_t minutes) {
  if (minutes > kMaxIntervalMinutes) {
    return fail("Update-Intervall darf höchstens " + std::to_string(kMaxIntervalMinutes) +
                " Minuten (etwa 292 Jahre) betragen.");
  }
  return {};
}

namespace {

// One cycle at once, then one per interval (at least 30 minutes after a permanent refusal),
// a status record after each; ends on the signal or when updateInstalled is closed. The
// interval must be within checkIntervalRange. Returns 0.
int runUpdateLoop(const App& app, const Context& ctx, const StatusFile& status,
                  const Notification& updateInstalled, const Config& config) {
  std::optional<ZonedTime> lastSuccess = lastSuccessFrom(status.load());
  const CycleObjects cycle = app.buildCycle(config);
  const std::int64_t interval = config.updateIntervalMinutes;
  app.log.info("Update-Worker gestartet (Intervall " + minutesText(interval) + ", Host " +
               config.hostname + ").");
  for (;;) {
    const CycleResult result = cycle.orchestrator->runOnce(ctx, false);
    if (ctx.cancelled()) {
      app.log.info("Beende auf Signal.");
      return 0;
    }
    if (result.isHealthy()) lastSuccess = result.at;

    DaemonStatus record;
    record.state = std::string(daemonStateName(stateForCycle(result)));
    record.message = result.message;
    record.hostname = config.hostname;
    record.lastIpv4 = cycle.cache->lastIpv4();
    record.lastIpv6 = cycle.cache->lastIpv6();
    record.lastSuccessAt = lastSuccess;
    writeRecord(app, status, record);

    std::int64_t wait = interval;
    if (result.outcome == CycleOutcome::kFatalError) {
      wait = std::max(interval, kFatalBackoffMinutes);
      app.log.error("Fataler Fehler — nächster Versuch in " + minutesText(wait) + ": " +
                    result.message);
    }
    if (waitMinutes(app, wait, ctx, updateInstalled) == WaitResult::kNotified) {
      return endAfterWait(ctx, app.log);
    }
  }
}

}  // namespace

int runDaemon(const App& app, const Context& ctx) {
  // Under systemd (Type=notify) the service counts as started once the daemon runs, idle
  // or not.
  notifyReady();
  const std::string version(app.settings.version);
  const StatusFile status(app.locations.statusFile(), version);
  app.log.info("ombrelyte-client " + version + " startet (Daemon-Modus).");
  Notification updateInstalled;
  app.startSelfUpdate(ctx, updateInstalled);
  for (;;) {
    auto config = loadDaemonConfig(app.locations.configFile());
    if (config) return runUpdateLoop(app, ctx, status, updateInstalled, *config);

    app.log.error("ombrelyte-client läuft im Leerlauf — " + config.error().message);
    DaemonStatus idle;
    idle.state = std::string(daemonStateName(DaemonState::kIdle));
    idle.message = config.error().message;
    idle.lastSuccessAt = lastSuccessFrom(status.load());
    writeRecord(app, status, idle);
    if (waitMinutes(app, kIdleRecheckMinutes, ctx, updateInstalled) == WaitResult::kNotified) {
      return 0;
    }
  }
}

}  // namespace ombrelyte::cli
