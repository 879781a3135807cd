#include "cli/daemon.h"

#include <algorithm>

#include "base/duration.h"
#include "cli/log.h"
#include "cli/sdnotify.h"
#include "core/config_store.h"
#include "selfupdate/install_source.h"
#include "selfupdate/worker.h"

namespace ombrelyte::cli {
namespace {

constexpr std::int64_t kIdleRecheckMinutes = 1;
constexpr std::int64_t kFatalBackoffMinutes = 30;

std::string minutesText(std::int64_t minutes) {
  return durationText(std::chrono::minutes(minutes));
}

std::expected<Config, ConfigError> loadDaemonConfig(const DaemonDeps& deps) {
  auto config = deps.loadConfig();
  if (!config) return config;
  if (auto range = checkIntervalRange(config->updateIntervalMinutes); !range) {
    return std::unexpected(range.error());
  }
  return config;
}

void writeRecord(const StatusFile& status, const DaemonStatus& record, const DaemonDeps& deps) {
  status.write(record, *deps.clock);
  if (deps.announce) deps.announce("[" + record.state + "] " + record.message);
}

WaitResult waitMinutes(std::int64_t minutes, const Context& ctx,
                       const Notification& updateInstalled, const DaemonDeps& deps) {
  return deps.clock->wait(std::chrono::minutes(minutes), ctx, {updateInstalled});
}

// Tells which of the two events ended a wait; when both are ready either answer is right.
int endAfterWait(const Context& ctx, const DaemonDeps& deps) {
  if (ctx.cancelled()) {
    deps.log.info("Beende auf Signal.");
  } else {
    deps.log.info("Update installiert — Daemon beendet sich, systemd startet die neue Version.");
  }
  return 0;
}

}  // namespace

std::expected<void, ConfigError> checkIntervalRange(std::int64_t minutes) {
  if (minutes > kMaxIntervalMinutes) {
    return std::unexpected(
        configErrorf("Update-Intervall darf höchstens %d Minuten (etwa 292 Jahre) betragen.",
                     {std::to_string(kMaxIntervalMinutes)}));
  }
  return {};
}

DaemonDeps realDaemonDeps(const App& app) {
  DaemonDeps deps;
  deps.log = app.log;
  deps.version = std::string(app.settings.version);
  deps.loadConfig = [path = app.locations.configFile()] { return loadValidConfig(path); };
  deps.buildCycle = [settings = cycleSettings(app), log = deps.log](const Config& config) {
    return buildCycleObjects(config, settings, log);
  };
  deps.clock = app.clock;
  deps.announce = notifyStatus;
  return deps;
}

std::optional<ZonedTime> lastSuccessFrom(const std::optional<DaemonStatus>& record) {
  if (!record) return std::nullopt;
  return record->lastSuccessAt;
}

int runDaemon(const App& app, const Context& ctx) {
  // Under systemd (Type=notify) the service counts as started once the daemon runs, idle
  // or not.
  notifyReady();
  const std::string marker(app.settings.installSourceFile);
  auto manifestUrl = selfupdate::updateManifestUrlFrom(marker, app.settings.downloadSiteBaseUrl);
  selfupdate::WorkerOptions worker{
      .currentVersion = std::string(app.settings.version),
      .manifestUrl = manifestUrl,
      .log = app.log,
      .clock = app.clock,
      .feed = manifestUrl ? std::make_shared<selfupdate::ManifestSource>(*manifestUrl, app.log,
                                                                         app.settings.userAgent())
                          : nullptr,
      .installer = std::make_shared<selfupdate::PackageInstaller>(
          selfupdate::InstallTarget{.log = app.log,
                                    .markerPath = marker,
                                    .executablePath = "/proc/self/exe",
                                    .userAgent = app.settings.userAgent()}),
  };
  const SelfUpdateStarter startSelfUpdate = [&worker](Context c, Notification updateInstalled) {
    selfupdate::startAutoUpdate(std::move(c), std::move(updateInstalled), worker);
  };
  return runDaemon(ctx, startSelfUpdate,
                   StatusFile(app.locations.statusFile(), std::string(app.settings.version)),
                   realDaemonDeps(app));
}

int runDaemon(const Context& ctx, const SelfUpdateStarter& startSelfUpdate,
              const StatusFile& status, const DaemonDeps& deps) {
  deps.log.info("ombrelyte-client " + deps.version + " startet (Daemon-Modus).");
  Notification updateInstalled;
  startSelfUpdate(ctx, updateInstalled);
  for (;;) {
    auto config = loadDaemonConfig(deps);
    if (config) return runUpdateLoop(ctx, status, updateInstalled, *config, deps);

    deps.log.error("ombrelyte-client läuft im Leerlauf — " + config.error().error());
    DaemonStatus idle;
    idle.state = std::string(daemonStateName(DaemonState::kIdle));
    idle.message = config.error().error();
    idle.lastSuccessAt = lastSuccessFrom(status.load());
    writeRecord(status, idle, deps);
    if (waitMinutes(kIdleRecheckMinutes, ctx, updateInstalled, deps) == WaitResult::kNotified) {
      return 0;
    }
  }
}

int runUpdateLoop(const Context& ctx, const StatusFile& status, const Notification& updateInstalled,
                  const Config& config, const DaemonDeps& deps) {
  std::optional<ZonedTime> lastSuccess = lastSuccessFrom(status.load());
  const CycleObjects cycle = deps.buildCycle(config);
  const std::int64_t interval = config.updateIntervalMinutes;
  deps.log.info("Update-Worker gestartet (Intervall " + minutesText(interval) + ", Host " +
                config.hostname + ").");
  for (;;) {
    const CycleResult result = cycle.orchestrator->runOnce(ctx, false);
    if (ctx.cancelled()) {
      deps.log.info("Beende auf Signal.");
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
    writeRecord(status, record, deps);

    std::int64_t wait = interval;
    if (result.outcome == CycleOutcome::kFatalError) {
      wait = std::max(interval, kFatalBackoffMinutes);
      deps.log.error("Fataler Fehler — nächster Versuch in " + minutesText(wait) + ": " +
                     result.message);
    }
    if (waitMinutes(wait, ctx, updateInstalled, deps) == WaitResult::kNotified) {
      return endAfterWait(ctx, deps);
    }
  }
}

}  // namespace ombrelyte::cli
