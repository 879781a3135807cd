#include "core/cycle_schedule.h"

#include <algorithm>
#include <memory>
#include <random>

namespace ombrelyte {

UniformSource seededUniform(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

ScheduleRules daemonScheduleRules(const Clock& clock) {
  return ScheduleRules{.settleSpread = clock.minute() * kSettleSpread.count() /
                                       std::chrono::seconds(std::chrono::minutes(1)).count(),
                       .retryStep = clock.minute()};
}

std::chrono::minutes waitAfterCycle(std::chrono::minutes interval, bool refused) {
  return refused ? std::max(interval, kFatalBackoff) : interval;
}

NextCycle nextCycle(const CycleSchedule& schedule, const ScheduleRules& rules) {
  if (schedule.backoff || !schedule.change) return {schedule.regularDue, CycleReason::kRegular};
  const PendingChange& change = *schedule.change;
  SteadyTime start =
      std::min(change.last + rules.settle, change.first + rules.settleLimit) + change.spread;
  if (schedule.lastChangeCycle) {
    start = std::max(start, *schedule.lastChangeCycle + rules.changeSpacing);
  }
  if (schedule.regularDue <= start) return {schedule.regularDue, CycleReason::kRegular};
  return {start, CycleReason::kChange};
}

void noteChange(CycleSchedule& schedule, SteadyTime at, const ScheduleRules& rules,
                const UniformSource& random) {
  if (schedule.backoff) return;
  if (schedule.change) {
    schedule.change->last = at;
    return;
  }
  schedule.change = PendingChange{
      .first = at,
      .last = at,
      .spread = std::chrono::duration_cast<std::chrono::nanoseconds>(rules.settleSpread * random()),
  };
}

namespace {

// The step of the `failures`-th transient failure in a row: the first step doubled for each
// one before it, at most `cap`. Doubling stops at the cap, so the largest interval cannot
// overflow it.
std::chrono::nanoseconds stepOfRetry(std::chrono::nanoseconds first, int failures,
                                     std::chrono::nanoseconds cap) {
  std::chrono::nanoseconds step = std::min(first, cap);
  for (int i = 1; i < failures && step < cap; ++i) step = step <= cap / 2 ? step * 2 : cap;
  return step;
}

void placeRegularCycle(CycleSchedule& schedule, const FinishedCycle& cycle,
                       const ScheduleRules& rules, const UniformSource& random) {
  if (cycle.reason == CycleReason::kRegular || cycle.refused) {
    schedule.regularDue = cycle.due;
    return;
  }
  switch (cycle.reason == CycleReason::kRecordHeal ? PhaseAfterChange::kKeep : rules.phase) {
    case PhaseAfterChange::kKeep:
      if (schedule.regularDue <= cycle.end) schedule.regularDue = cycle.due;
      break;
    case PhaseAfterChange::kRedraw: {
      // The largest interval's due lies at the end of the clock's range; a share of that
      // span is still within it. A regular cycle right after the change-started one would only
      // ask again what that one found out: below changeSpacing the whole interval counts.
      const auto span = cycle.due - cycle.end;
      const auto share = std::chrono::duration_cast<SteadyTime::duration>(span * random());
      schedule.regularDue = cycle.end + (share < rules.changeSpacing ? span : share);
      break;
    }
    case PhaseAfterChange::kCountAnew:
      schedule.regularDue = cycle.due;
      break;
  }
}

}  // namespace

void noteCycle(CycleSchedule& schedule, const FinishedCycle& cycle, const ScheduleRules& rules,
               const UniformSource& random) {
  schedule.change.reset();
  schedule.backoff = cycle.refused;
  if (cycle.reason == CycleReason::kChange) schedule.lastChangeCycle = cycle.start;
  placeRegularCycle(schedule, cycle, rules, random);
  const bool retry = cycle.transient && !cycle.refused && rules.retryStep.count() > 0;
  schedule.transientFailures = retry ? schedule.transientFailures + 1 : 0;
  if (!retry) return;
  // Full jitter: a fleet that failed in the same minutes spreads over the whole step, so the
  // service that comes back meets its backlog spread out instead of in one wave.
  const auto step = stepOfRetry(rules.retryStep, schedule.transientFailures, cycle.due - cycle.end);
  // Never in the same instant: the service that just failed would fail again, and a cycle that
  // is due at once leaves the daemon no wait to end in.
  const auto wait = std::max(std::chrono::duration_cast<SteadyTime::duration>(step * random()),
                             std::chrono::duration_cast<SteadyTime::duration>(step / 60));
  schedule.regularDue = std::min(schedule.regularDue, cycle.end + wait);
}

}  // namespace ombrelyte
