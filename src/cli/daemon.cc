#include "cli/daemon.h"

#include <algorithm>

#include "cli/log.h"
#include "cli/once.h"
#include "core/duration.h"
#include "core/paths.h"
#include "core/settings.h"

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
  if (auto range = checkIntervalRange(config->UpdateIntervalMinutes); !range) {
    return std::unexpected(range.error());
  }
  return config;
}

// Tells which of the two events ended a wait; when both are ready either answer is right.
int endAfterWait(const Context& ctx, const DaemonDeps& deps) {
  if (ctx.cancelled()) {
    deps.log.Info("Beende auf Signal.");
  } else {
    deps.log.Info("Update installiert — Daemon beendet sich, systemd startet die neue Version.");
  }
  return 0;
}

}  // namespace

std::expected<void, ConfigError> checkIntervalRange(std::int64_t minutes) {
  if (minutes > MaxIntervalMinutes) {
    return std::unexpected(
        configErrorf("Update-Intervall darf höchstens %d Minuten (etwa 292 Jahre) betragen.",
                     {std::to_string(MaxIntervalMinutes)}));
  }
  return {};
}

DaemonDeps realDaemonDeps() {
  DaemonDeps deps;
  deps.log = coreLog();
  deps.loadConfig = loadValidConfig;
  deps.buildCycle = [log = deps.log](const Config& config) {
    return buildCycleObjects(config, log);
  };
  deps.wait = [](std::int64_t minutes, const Context& ctx, const Notification& updateInstalled) {
    // Fits the clock's nanoseconds for every interval checkIntervalRange lets through; a
    // deadline beyond the clock's range means waiting for an event only.
    const std::chrono::nanoseconds timeout = scaledMinutes(minutes);
    return waitFor(timeout, {ctx.done(), updateInstalled});
  };
  return deps;
}

std::optional<ZonedTime> lastSuccessFrom(const std::optional<DaemonStatus>& record) {
  if (!record) return std::nullopt;
  return record->LastSuccessAt;
}

int runDaemon(const Context& ctx, const SelfUpdateStarter& startSelfUpdate) {
  return runDaemon(ctx, startSelfUpdate, NewStatusFile(StatusFilePath()), realDaemonDeps());
}

int runDaemon(const Context& ctx, const SelfUpdateStarter& startSelfUpdate,
              const StatusFile& status, const DaemonDeps& deps) {
  deps.log.Info("ombrelyte-client " + std::string(Version) + " startet (Daemon-Modus).");
  Notification updateInstalled;
  startSelfUpdate(ctx, updateInstalled);
  for (;;) {
    auto config = loadDaemonConfig(deps);
    if (config) return runUpdateLoop(ctx, status, updateInstalled, *config, deps);

    deps.log.Error("ombrelyte-client läuft im Leerlauf — " + config.error().Error());
    DaemonStatus idle;
    idle.State = std::string(StateIdle);
    idle.Message = config.error().Error();
    idle.LastSuccessAt = lastSuccessFrom(status.Load());
    status.Write(idle);
    if (deps.wait(kIdleRecheckMinutes, ctx, updateInstalled) == WaitResult::Notified) return 0;
  }
}

int runUpdateLoop(const Context& ctx, const StatusFile& status, const Notification& updateInstalled,
                  const Config& config, const DaemonDeps& deps) {
  std::optional<ZonedTime> lastSuccess = lastSuccessFrom(status.Load());
  const CycleObjects cycle = deps.buildCycle(config);
  const std::int64_t interval = config.UpdateIntervalMinutes;
  deps.log.Info("Update-Worker gestartet (Intervall " + minutesText(interval) + ", Host " +
                config.Hostname + ").");
  for (;;) {
    const CycleResult result = cycle.orchestrator->RunOnce(ctx, false);
    if (ctx.cancelled()) {
      deps.log.Info("Beende auf Signal.");
      return 0;
    }
    if (result.IsHealthy()) lastSuccess = result.At;

    DaemonStatus record;
    record.State = StateForCycle(result);
    record.Message = result.Message;
    record.Hostname = config.Hostname;
    record.LastIPv4 = cycle.cache->LastIPv4();
    record.LastIPv6 = cycle.cache->LastIPv6();
    record.LastSuccessAt = lastSuccess;
    status.Write(record);

    std::int64_t wait = interval;
    if (result.Outcome == OutcomeFatalError) {
      wait = std::max(interval, kFatalBackoffMinutes);
      deps.log.Error("Fataler Fehler — nächster Versuch in " + minutesText(wait) + ": " +
                     result.Message);
    }
    if (deps.wait(wait, ctx, updateInstalled) == WaitResult::Notified) {
      return endAfterWait(ctx, deps);
    }
  }
}

}  // namespace ombrelyte::cli
