#include "cli/daemon.h"

#include <array>
#include <optional>
#include <string>
#include <thread>

#include "base/duration.h"
#include "cli/hook_runner.h"
#include "cli/sdnotify.h"
#include "core/config_store.h"
#include "core/cycle_schedule.h"
#include "core/hook_events.h"
#include "core/network_changes.h"
#include "core/record_check.h"
#include "core/status_file.h"

namespace ombrelyte::cli {
namespace {

constexpr std::int64_t kIdleRecheckMinutes = 1;

Result<Config> loadDaemonConfig(const std::string& path) {
  auto config = loadValidConfig(path);
  if (!config) return config;
  if (auto range = checkIntervalRange(config->updateIntervalMinutes); !range) {
    return std::unexpected(range.error());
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

// The record check of the configured host name; none where the App has no DNS.
std::unique_ptr<RecordCheck> startRecordCheck(const App& app, const Config& config) {
  if (!app.openAuthoritativeDns) return nullptr;
  const Clock& clock = *app.clock;
  return std::make_unique<RecordCheck>(
      RecordCheckSetup{.hostname = config.hostname,
                       .ipv4 = config.enableIpv4,
                       .ipv6 = config.enableIpv6,
                       .minute = clock.deadlineAfter(std::chrono::minutes(1)) - clock.steadyNow(),
                       .file = app.locations.recordCheckFile()},
      app.openAuthoritativeDns(), clock, app.log, app.random, PushedAddresses{});
}

// What the wait between two cycles watches besides the time.
struct Watched {
  NetworkChanges& changes;
  // May be null.
  RecordCheck* check;
  UpdateCycle& cycle;
  ServiceStatusLine& line;
  HookRunner& hooks;
  const std::string& hostname;
};

// Waits for the schedule's next cycle and says why it starts; nothing when the signal or the
// installed update ended the wait. A change that counts (not watched during a back-off) is
// noted in the schedule, and the wait goes on to its new end. The record check's queries share
// the wait; a heal it asks for drops the cache entries it names and starts a cycle at once.
std::optional<CycleReason> waitForNextCycle(const App& app, const Context& ctx,
                                            const Notification& updateInstalled,
                                            const ScheduleRules& rules, CycleSchedule& schedule,
                                            const Watched& watched) {
  const Clock& clock = *app.clock;
  for (;;) {
    const NextCycle next = nextCycle(schedule, rules);
    // A cycle that fell due starts, however busy the descriptors are: a flood that keeps one
    // readable must not hold it off.
    if (clock.steadyNow() >= next.at) return next.reason;
    std::vector<WaitFd> fds;
    if (!schedule.backoff) {
      const auto changeFds = watched.changes.fds();
      fds.assign(changeFds.begin(), changeFds.end());
    }
    SteadyTime until = next.at;
    if (watched.check) {
      until = std::min(until, watched.check->deadline());
      const auto checkFds = watched.check->fds();
      fds.insert(fds.end(), checkFds.begin(), checkFds.end());
    }
    const WaitResult waited = clock.waitUntil(until, ctx, {updateInstalled}, fds);
    if (waited == WaitResult::kNotified) return std::nullopt;
    if (waited == WaitResult::kFdReady && watched.changes.takeChange()) {
      noteChange(schedule, clock.steadyNow(), rules, app.random);
    }
    if (watched.check) {
      const auto heal = watched.check->advance(schedule.backoff);
      watched.line.showRecordDiffers(watched.check->differs());
      if (heal) {
        if (heal->why == RecordHeal::Why::kMismatch) {
          watched.hooks.post(
              dnsMismatchEvents(watched.hostname, watched.cycle.pushed(), heal->answered));
        }
        watched.cycle.forgetPushed(heal->ipv4, heal->ipv6);
        return CycleReason::kRecordHeal;
      }
    }
  }
}

// One cycle at once, then one per interval (at least 30 minutes after a permanent refusal),
// and one soon after a change of the network (never during that back-off), as the schedule
// (core/cycle_schedule.h) has it; a status record after each, and the hooks told of it beside
// the loop (cli/hook_runner.h), which they never hold up. Ends on the signal or when
// updateInstalled is closed. The interval must be within checkIntervalRange.
Ending runUpdateLoop(const App& app, const Context& ctx, const StatusFile& status,
                     const Notification& updateInstalled, const Config& config) {
  std::optional<ZonedTime> lastSuccess = lastSuccessFrom(status.load());
  const std::unique_ptr<UpdateCycle> cycle = app.buildCycle(config);
  const std::chrono::minutes interval(config.updateIntervalMinutes);
  app.log.info("Update-Worker gestartet (Intervall " + durationText(interval) + ", Host " +
               config.hostname + ").");
  NetworkChanges changes(
      app.log, *app.clock,
      app.watchNetwork ? app.watchNetwork(config) : NetworkChanges::Watch(nullptr),
      config.enableIpv4 ? app.listenForAnnouncements : AnnouncementSource::Listen());
  const std::unique_ptr<RecordCheck> check = startRecordCheck(app, config);
  ServiceStatusLine line;
  const Clock& clock = *app.clock;
  const ScheduleRules rules = daemonScheduleRules(clock);
  CycleSchedule schedule;
  HookEventTracker hookEvents(cycle->pushed());
  HookRunner hooks(ctx, {.dir = app.locations.hooksDir(),
                         .owner = app.hookOwner,
                         .log = app.log,
                         .cgroup = hookCgroupParent()});
  for (CycleReason reason = CycleReason::kRegular;;) {
    changes.cycleStarts(reason);
    const SteadyTime start = clock.steadyNow();
    const CycleResult result = cycle->run(ctx, false);
    changes.cycleEnded(result.pushed);
    if (ctx.cancelled()) return Ending::kSignal;
    if (check) check->cycleEnded(result);
    const DaemonStatus record = cycleStatus(result, config.hostname, lastSuccess);
    lastSuccess = record.lastSuccessAt;
    writeRecord(app, status, record, line);
    hooks.post(hookEvents.afterCycle(result, record));

    const bool fatal = result.outcome == CycleOutcome::kFatalError;
    const std::chrono::minutes wait = waitAfterCycle(interval, fatal);
    if (fatal) {
      app.log.error("Fataler Fehler — nächster Versuch in " + durationText(wait) + ": " +
                    result.message);
    }
    noteCycle(schedule,
              {.reason = reason,
               .start = start,
               .end = clock.steadyNow(),
               .due = clock.deadlineAfter(wait),
               .refused = fatal},
              rules, app.random);
    const auto next =
        waitForNextCycle(app, ctx, updateInstalled, rules, schedule,
                         {changes, check.get(), *cycle, line, hooks, config.hostname});
    if (!next) return endingAfterWait(ctx);
    reason = *next;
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
  // Every step of the worker ends within milliseconds of a stop (a running dpkg or rpm is left
  // to finish on its own), so waiting for it costs a stop nothing, and its last lines (a
  // candidate program killed, its temporary file removed) come before ours.
  if (worker.joinable()) worker.join();
  logEnding(ending, app.log);
  return 0;
}

}  // namespace ombrelyte::cli
