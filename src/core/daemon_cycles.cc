/*
 * Runs update cycles one at a time and, between them, works out when the next is due and what to
 * wake for. A finished cycle's result goes to the record check, the status record, the hooks and
 * finally the schedule, from which due() and plan() are then computed. afterWait() feeds the other
 * way: network changes adjust the schedule, while a heal sets a flag that due() answers before
 * looking at the schedule.
 */
#include "core/daemon_cycles.h"

#include <algorithm>
#include <utility>

#include "base/duration.h"

namespace ombrelyte {
namespace {

std::unique_ptr<RecordCheck> startRecordCheck(const Config& config, const DaemonCycleParts& parts,
                                              const Clock& clock, const Log& log,
                                              const UniformSource& random) {
  // The null result is what turns the check off: each later use tests check_ first.
  if (!parts.openDns) return nullptr;
  return std::make_unique<RecordCheck>(RecordCheckSetup{.hostname = config.hostname,
                                                        .ipv4 = config.enableIpv4,
                                                        .ipv6 = config.enableIpv6,
                                                        .minute = clock.minute(),
                                                        .file = parts.recordCheckFile},
                                       parts.openDns(), clock, log, random, PushedAddresses{});
}

}  // namespace

// Members initialise in declaration order, so the changes and the check can be built from the
// stored log, clock and random source.
DaemonCycles::DaemonCycles(const Config& config, DaemonCycleParts parts, const Clock& clock,
                           Log log, UniformSource random)
    : clock_(clock),
      log_(std::move(log)),
      random_(std::move(random)),
      hostname_(config.hostname),
      interval_(config.updateIntervalMinutes),
      cycle_(std::move(parts.cycle)),
      writeRecord_(std::move(parts.writeRecord)),
      postHooks_(std::move(parts.postHooks)),
      changes_(log_, clock_, std::move(parts.watch), parts.listen),
      check_(startRecordCheck(config, parts, clock_, log_, random_)),
      rules_(daemonScheduleRules(clock_)),
      hookEvents_(std::move(parts.hookStart)),
      lastSuccess_(parts.lastSuccess) {}

bool DaemonCycles::run(const Context& ctx, DueCycle due) {
  // Cleared before the cycle runs, since this cycle serves the heal; left set, due() would return
  // it forever.
  healDue_ = false;
  changes_.cycleStarts(due.reason);
  const SteadyTime start = clock_.steadyNow();
  const CycleResult result = cycle_->run(ctx, false);
  changes_.cycleEnded(result.pushed);
  // A cancelled cycle also leaves the schedule and lastSuccess_ as they were.
  if (ctx.cancelled()) return false;
  if (check_) check_->cycleEnded(result);
  const DaemonStatus record = cycleStatus(result, hostname_, lastSuccess_);
  lastSuccess_ = record.lastSuccessAt;
  writeRecord_(record);
  postHooks_(hookEvents_.afterCycle(result, record));

  const bool fatal = result.outcome == CycleOutcome::kFatalError;
  // With an interval of 10 minutes a fatal error waits 30; with 60 it stays 60.
  const std::chrono::minutes wait = waitAfterCycle(interval_, fatal);
  if (fatal) {
    log_.error("Fataler Fehler — nächster Versuch in " + durationText(wait) + ": " +
               result.message);
  }
  // Finding no public address counts as transient, so it is retried sooner: after a first such
  // failure within one nominal minute, after a second within two, capped by the interval.
  noteCycle(schedule_,
            {.reason = due.reason,
             .start = start,
             .end = clock_.steadyNow(),
             .due = clock_.deadlineAfter(wait),
             .refused = fatal,
             .transient = result.outcome == CycleOutcome::kTransientError ||
                          result.outcome == CycleOutcome::kNoPublicIp},
            rules_, random_);
  return true;
}

std::optional<DueCycle> DaemonCycles::due() const {
  if (healDue_) return DueCycle{.reason = CycleReason::kRecordHeal};
  const NextCycle next = nextCycle(schedule_, rules_);
  if (clock_.steadyNow() >= next.at) return DueCycle{.reason = next.reason};
  return std::nullopt;
}

WaitPlan DaemonCycles::plan() const {
  WaitPlan plan{.until = nextCycle(schedule_, rules_).at, .fds = {}};
  // During the back-off no change can bring a cycle forward, so its descriptors would only
  // wake the wait for nothing; the next cycle sees the change anyway.
  if (!schedule_.backoff) {
    const auto changeFds = changes_.fds();
    plan.fds.assign(changeFds.begin(), changeFds.end());
  }
  if (check_) {
    plan.until = std::min(plan.until, check_->deadline());
    const auto checkFds = check_->fds();
    plan.fds.insert(plan.fds.end(), checkFds.begin(), checkFds.end());
  }
  return plan;
}

void DaemonCycles::afterWait(bool fdReady) {
  if (fdReady && changes_.takeChange()) {
    noteChange(schedule_, clock_.steadyNow(), rules_, random_);
  }
  if (!check_) return;
  // Runs without a ready descriptor too, because the wait may have ended for the check's own
  // deadline.
  const auto heal = check_->advance(schedule_.backoff);
  if (!heal) return;
  if (heal->why == RecordHeal::Why::kMismatch) {
    // Must precede forgetPushed(), as the event reports the pushed addresses that call drops.
    postHooks_(dnsMismatchEvents(hostname_, cycle_->pushed(), heal->answered));
  }
  cycle_->forgetPushed(heal->ipv4, heal->ipv6);
  // plan() ignores this flag, so due() has to be asked before the next wait.
  healDue_ = true;
}

}  // namespace ombrelyte
