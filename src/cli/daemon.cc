#include "cli/daemon.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "cli/sdnotify.h"
#include "core/config_store.h"
#include "core/daemon_cycles.h"
#include "core/hook_runner.h"
#include "core/status_file.h"

namespace ombrelyte::cli {
namespace {

constexpr std::int64_t kIdleRecheckMinutes = 1;

ConfigResult<Config> loadDaemonConfig(const std::string& path) {
  auto config = loadValidConfig(path);
  if (!config) return config;
  if (auto range = checkIntervalRange(config->updateIntervalMinutes); !range) {
    return std::unexpected(ConfigLoadError{
        .kind = ConfigLoadError::Kind::kInvalid, .message = range.error().message, .detail = {}});
  }
  return config;
}

void writeRecord(const App& app, const StatusFile& status, const DaemonStatus& record,
                 ServiceStatusLine& line) {
  status.write(record, *app.clock);
  line.show("[" + record.state + "] " + record.message);
}

// Why the daemon ends; each but the idle one has its last line.
enum class Ending { kSignal, kUpdateInstalled, kWhileIdle };

// Tells which of the two events ended a wait; when both are ready either answer is right.
Ending endingAfterWait(const Context& ctx) {
  return ctx.cancelled() ? Ending::kSignal : Ending::kUpdateInstalled;
}

void logEnding(Ending ending, const Log& log) {
  switch (ending) {
    case Ending::kSignal:
      log.info("Beende auf Signal.");
      break;
    case Ending::kUpdateInstalled:
      log.info("Update installiert — Daemon beendet sich, systemd startet die neue Version.");
      break;
    case Ending::kWhileIdle:
      break;
  }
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

// One cycle at once, then whatever the cycles in core/daemon_cycles.h have due, with the one
// wait between them on the time and the descriptors they name; a status record (and the
// STATUS= line) after each, and the hooks told of it beside the loop (core/hook_runner.h),
// which they never hold up. Ends on the signal or when updateInstalled is closed. The
// interval must be within checkIntervalRange.
Ending runUpdateLoop(const App& app, const Context& ctx, const StatusFile& status,
                     const Notification& updateInstalled, const Config& config) {
  const std::optional<DaemonStatus> lastRecord = status.load();
  std::unique_ptr<UpdateCycle> cycle = app.buildCycle(config);
  HookEventsStart hookStart = hookEventsStart(cycle->pushed(), lastRecord, config.hostname);
  app.log.info("Update-Worker gestartet (Intervall " +
               durationText(std::chrono::minutes(config.updateIntervalMinutes)) + ", Host " +
               config.hostname + ").");
  ServiceStatusLine line;
  HookRunner hooks(ctx, {.dir = app.locations.hooksDir(),
                         .owner = app.hookOwner,
                         .log = app.log,
                         .cgroup = hookCgroupParent()});
  const Clock& clock = *app.clock;
  DaemonCycles cycles(
      config,
      {.cycle = std::move(cycle),
       .watch = app.watchNetwork ? app.watchNetwork(config) : NetworkChanges::Watch(nullptr),
       .listen = config.enableIpv4 && config.enableGatewayAnnouncements
                     ? app.listenForAnnouncements
                     : AnnouncementSource::Listen(),
       .openDns = app.openAuthoritativeDns,
       .recordCheckFile = app.locations.recordCheckFile(),
       .lastSuccess = lastSuccessFrom(lastRecord),
       .hookStart = std::move(hookStart),
       .writeRecord = [&](const DaemonStatus& record) { writeRecord(app, status, record, line); },
       .postHooks = [&hooks](const CycleEvents& events) { hooks.post(events); }},
      clock, app.log, app.random);
  for (DueCycle due{.reason = CycleReason::kRegular};;) {
    if (!cycles.run(ctx, due)) return Ending::kSignal;
    std::optional<DueCycle> next = cycles.due();
    while (!next) {
      const WaitPlan plan = cycles.plan();
      const WaitResult waited = clock.waitUntil(plan.until, ctx, {updateInstalled}, plan.fds);
      if (waited == WaitResult::kNotified) return endingAfterWait(ctx);
      cycles.afterWait(waited == WaitResult::kFdReady);
      line.showRecordDiffers(cycles.recordDiffers());
      next = cycles.due();
    }
    due = *next;
  }
}

// Idle while the configuration is missing or invalid (read again every minute), then the
// update loop.
Ending serve(const App& app, const Context& ctx, const StatusFile& status,
             const Notification& updateInstalled) {
  for (;;) {
    auto config = loadDaemonConfig(app.locations.configFile());
    if (config) return runUpdateLoop(app, ctx, status, updateInstalled, *config);

    app.log.error("ombrelyte-client läuft im Leerlauf — " + config.error().message);
    if (!config.error().detail.empty()) app.log.error(config.error().detail);
    ServiceStatusLine line;
    writeRecord(app, status, idleStatus(config.error().message, lastSuccessFrom(status.load())),
                line);
    if (app.clock->wait(std::chrono::minutes(kIdleRecheckMinutes), ctx, {updateInstalled}) ==
        WaitResult::kNotified) {
      return Ending::kWhileIdle;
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
  std::thread worker = app.startSelfUpdate(ctx, updateInstalled);
  const Ending ending = serve(app, ctx, status, updateInstalled);
  notifyStopping();
  // Every step of the worker ends within milliseconds of a stop (a running dpkg or rpm is left
  // to finish on its own), so waiting for it costs a stop nothing, and its last lines (a
  // candidate program killed, its temporary file removed) come before ours.
  if (worker.joinable()) worker.join();
  logEnding(ending, app.log);
  return 0;
}

}  // namespace ombrelyte::cli
