#include "cli/daemon.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>

#include "base/duration.h"
#include "cli/announcement_source.h"
#include "cli/sdnotify.h"
#include "core/config_store.h"
#include "core/cycle_schedule.h"
#include "core/record_check.h"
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

// The spread of change-started cycles, in the build's minutes: it spreads the machines of a
// region over time as the interval does, so test builds shorten it with the interval.
constexpr std::chrono::minutes kSettleSpread{2};

// The daemon's hold on the network watch and, with IPv4, on the gateways' announcements,
// whose source check needs the watch's default routes. A watch that fails to read is dropped
// with one WARN line, and the announcements with it, so that a broken socket can never keep
// the wait from sleeping; the interval goes on as without a watch.
class ChangeSource {
 public:
  ChangeSource(const App& app, const Config& config) : log_(app.log), clock_(*app.clock) {
    if (!app.watchNetwork) return;
    auto watch = app.watchNetwork(config);
    if (!watch) {
      warn(watch.error());
      return;
    }
    watch_ = std::move(*watch);
    if (config.enableIpv4 && app.listenForAnnouncements) {
      announcements_.emplace(app.log, app.listenForAnnouncements);
    }
  }

  // The descriptors to wait on; -1 for what is not watched.
  std::array<WaitFd, 2> fds() const {
    return {WaitFd{watch_ ? watch_->fd() : -1}, WaitFd{announcements_ ? announcements_->fd() : -1}};
  }

  // Whether a change that counts was announced since the last call, by the kernel or by a
  // gateway.
  bool changed() {
    if (!watch_) return false;
    auto changed = watch_->takeChanges();
    if (!changed) {
      warn(changed.error());
      watch_.reset();
      announcements_.reset();
      announcedBy_.reset();
      return false;
    }
    if (!announcements_) return *changed;
    const auto gateway =
        announcements_->take(watch_->ipv4Gateways(), confirmedIpv4_, clock_.steadyNow());
    if (gateway && !announcedBy_) announcedBy_ = gateway;
    return *changed || gateway.has_value();
  }

  // A cycle that changes brought forward starts: its line names the gateway whose
  // announcement was among them, if one was.
  void cycleBroughtForward() {
    if (announcedBy_) {
      announcements_->cycleBroughtForward(*announcedBy_, clock_.steadyNow());
    } else {
      log_.info("Netzwerkänderung erkannt — Zyklus wird vorgezogen.");
    }
  }

  // Every cycle sees what was announced up to its start; later announcements count anew.
  void cycleStarts() { announcedBy_.reset(); }

  // The address the last cycle left pushed is the one the echo endpoints confirmed; a gateway
  // that repeats it has nothing new to say.
  void cycleEnded(const PushedAddresses& pushed) { confirmedIpv4_ = pushed.ipv4; }

 private:
  void warn(const Error& error) const {
    log_.warn("Netzwerkänderungen werden nicht beobachtet (" + error.message +
              ") — Zyklen nur im Intervall.");
  }

  Log log_;
  const Clock& clock_;
  std::unique_ptr<net::NetworkWatch> watch_;
  std::optional<AnnouncementSource> announcements_;
  // The gateway of the first announcement that counted since the last cycle started.
  std::optional<net::Ipv4Bytes> announcedBy_;
  std::string confirmedIpv4_;
};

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
  ChangeSource& changes;
  // May be null.
  RecordCheck* check;
  UpdateCycle& cycle;
  ServiceStatusLine& line;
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
    if (waited == WaitResult::kFdReady && watched.changes.changed()) {
      noteChange(schedule, clock.steadyNow(), rules, app.random);
    }
    if (watched.check) {
      const auto heal = watched.check->advance(schedule.backoff);
      watched.line.showRecordDiffers(watched.check->differs());
      if (heal) {
        watched.cycle.forgetPushed(heal->ipv4, heal->ipv6);
        return CycleReason::kRecordHeal;
      }
    }
    if (waited == WaitResult::kTimedOut && clock.steadyNow() >= next.at) return next.reason;
  }
}

// One cycle at once, then one per interval (at least 30 minutes after a permanent refusal),
// and one soon after a change of the network (never during that back-off), as the schedule
// (core/cycle_schedule.h) has it; a status record after each. Ends on the signal or when
// updateInstalled is closed. The interval must be within checkIntervalRange.
Ending runUpdateLoop(const App& app, const Context& ctx, const StatusFile& status,
                     const Notification& updateInstalled, const Config& config) {
  std::optional<ZonedTime> lastSuccess = lastSuccessFrom(status.load());
  const std::unique_ptr<UpdateCycle> cycle = app.buildCycle(config);
  const std::int64_t interval = config.updateIntervalMinutes;
  app.log.info("Update-Worker gestartet (Intervall " + minutesText(interval) + ", Host " +
               config.hostname + ").");
  ChangeSource changes(app, config);
  const std::unique_ptr<RecordCheck> check = startRecordCheck(app, config);
  ServiceStatusLine line;
  const Clock& clock = *app.clock;
  const ScheduleRules rules{.settleSpread = clock.deadlineAfter(kSettleSpread) - clock.steadyNow()};
  CycleSchedule schedule;
  for (CycleReason reason = CycleReason::kRegular;;) {
    // What changed up to now, this cycle sees.
    (void)changes.changed();
    if (reason == CycleReason::kChange) changes.cycleBroughtForward();
    changes.cycleStarts();
    const SteadyTime start = clock.steadyNow();
    const CycleResult result = cycle->run(ctx, false);
    changes.cycleEnded(result.pushed);
    if (ctx.cancelled()) return Ending::kSignal;
    if (check) check->cycleEnded(result);
    const DaemonStatus record = cycleStatus(result, config.hostname, lastSuccess);
    lastSuccess = record.lastSuccessAt;
    writeRecord(app, status, record, line);

    std::int64_t wait = interval;
    const bool fatal = result.outcome == CycleOutcome::kFatalError;
    if (fatal) {
      wait = std::max(interval, kFatalBackoffMinutes);
      app.log.error("Fataler Fehler — nächster Versuch in " + minutesText(wait) + ": " +
                    result.message);
    }
    noteCycle(schedule,
              {.reason = reason,
               .start = start,
               .end = clock.steadyNow(),
               .due = clock.deadlineAfter(std::chrono::minutes(wait)),
               .refused = fatal},
              rules, app.random);
    const auto next = waitForNextCycle(app, ctx, updateInstalled, rules, schedule,
                                       {changes, check.get(), *cycle, line});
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
