/*
 * Checks the timing rules for update cycles as plain calculations on a schedule record, with
 * made-up times and scripted random numbers instead of waiting. noteChange() enters an announced
 * change, nextCycle() derives from the record when and why the next cycle starts, and noteCycle()
 * enters a finished cycle and fixes the next regular one. The record carries everything between
 * these calls: the regular due time, the back-off, the pending change, the last change-started
 * cycle and the progress of retries. The calls must therefore come in the order in which the
 * events happen.
 */
#include "core/cycle_schedule.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ombrelyte {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Times are offsets from the clock's zero point, so expected values can be compared exactly.
SteadyTime at(std::chrono::nanoseconds since) { return SteadyTime{} + since; }

// A change announced from `first` to `last` seconds.
PendingChange burst(int first, int last, std::chrono::nanoseconds spread = {}) {
  return {.first = at(seconds(first)), .last = at(seconds(last)), .spread = spread};
}

// A source that hands out the given draws in turn and counts them.
struct ScriptedUniform {
  // at() throws once the list is used up, so a draw that was not expected fails the test.
  std::vector<double> draws;
  std::size_t taken = 0;
  // The returned function points back to this object, which must stay in place for as long as the
  // source is used.
  UniformSource source() {
    return [this] { return draws.at(taken++); };
  }
};

TEST(CycleScheduleTest, NextCycleTakesTheEarlierOfTheRegularCycleAndTheSettledChange) {
  struct Case {
    std::string name;
    CycleSchedule schedule;
    NextCycle want;
  };
  // A change is due at the earlier of last + 2 s and first + 10 s, plus its spread, but not before
  // 30 s after the last change-started cycle. For burst(10, 200, 7 s) that is min(202, 20) + 7 =
  // 27 s. With a change-started cycle at 5 s, the plain burst at 10 s moves from 12 to 35 s. The
  // change must then be strictly earlier than the regular cycle to win.
  const std::vector<Case> cases = {
      {"no change: the regular cycle",
       {.regularDue = at(minutes(5))},
       {at(minutes(5)), CycleReason::kRegular}},
      {"a change settles 2 s after its last announcement",
       {.regularDue = at(minutes(5)), .change = burst(10, 10)},
       {at(seconds(12)), CycleReason::kChange}},
      {"plus its spread",
       {.regularDue = at(minutes(5)), .change = burst(10, 10, seconds(7))},
       {at(seconds(19)), CycleReason::kChange}},
      {"a burst that goes on waits 10 s after its first announcement at most",
       {.regularDue = at(minutes(5)), .change = burst(10, 19)},
       {at(seconds(20)), CycleReason::kChange}},
      {"plus its spread, however long it went on",
       {.regularDue = at(minutes(5)), .change = burst(10, 200, seconds(7))},
       {at(seconds(27)), CycleReason::kChange}},
      {"a burst shorter than that settles after its last",
       {.regularDue = at(minutes(5)), .change = burst(10, 15)},
       {at(seconds(17)), CycleReason::kChange}},
      {"not sooner than 30 s after the last change-started cycle",
       {.regularDue = at(minutes(5)), .change = burst(10, 10), .lastChangeCycle = at(seconds(5))},
       {at(seconds(35)), CycleReason::kChange}},
      {"an earlier change-started cycle does not hold it back",
       {.regularDue = at(minutes(5)), .change = burst(50, 50), .lastChangeCycle = at(seconds(5))},
       {at(seconds(52)), CycleReason::kChange}},
      {"a regular cycle due first is not put off",
       {.regularDue = at(seconds(11)), .change = burst(10, 10)},
       {at(seconds(11)), CycleReason::kRegular}},
      {"at the same time the regular cycle wins",
       {.regularDue = at(seconds(12)), .change = burst(10, 10)},
       {at(seconds(12)), CycleReason::kRegular}},
      {"the back-off ignores changes",
       {.regularDue = at(minutes(30)), .backoff = true, .change = burst(10, 10)},
       {at(minutes(30)), CycleReason::kRegular}},
      {"the largest interval",
       {.regularDue = SteadyTime::max(), .change = burst(10, 10)},
       {at(seconds(12)), CycleReason::kChange}},
  };
  for (const Case& c : cases) {
    const NextCycle got = nextCycle(c.schedule, ScheduleRules{});
    EXPECT_EQ(got.at, c.want.at) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
  }
}

TEST(CycleScheduleTest, AChangeDrawsItsSpreadOnceAndLaterAnnouncementsOnlyMoveTheSettling) {
  // With a spread of 100 s the draws 0.25 and 0.5 stand for 25 s and 50 s, easy to tell from the
  // settling times. Keeping the phase means that noteCycle() needs no draw of its own.
  const ScheduleRules rules{.settleSpread = seconds(100), .phase = PhaseAfterChange::kKeep};
  ScriptedUniform random{.draws = {0.25, 0.5}};
  CycleSchedule schedule{.regularDue = at(minutes(5))};
  noteChange(schedule, at(seconds(10)), rules, random.source());
  // Only the time of the last announcement moves; the 25 s drawn at the first one stay.
  noteChange(schedule, at(seconds(11)), rules, random.source());
  EXPECT_EQ(random.taken, 1u);
  EXPECT_EQ(nextCycle(schedule, rules).at, at(seconds(11 + 2 + 25)));
  // The limit counts from the first announcement of the burst, not from a later one.
  noteChange(schedule, at(seconds(19)), rules, random.source());
  // Settling after the last announcement would give 19 + 2 = 21 s, so the limit of 10 + 10 = 20 s
  // applies before the spread is added.
  EXPECT_EQ(nextCycle(schedule, rules).at, at(seconds(10 + 10 + 25)));

  // The next change after a cycle draws anew.
  noteCycle(schedule,
            {.reason = CycleReason::kChange,
             .start = at(seconds(38)),
             .end = at(seconds(39)),
             .due = at(seconds(39) + minutes(5))},
            rules, random.source());
  noteChange(schedule, at(seconds(100)), rules, random.source());
  EXPECT_EQ(random.taken, 2u);
  // The spacing would allow a start from 38 + 30 = 68 s on, so it does not delay this change.
  EXPECT_EQ(nextCycle(schedule, rules).at, at(seconds(100 + 2 + 50)));

  // During a back-off nothing is drawn or noted.
  schedule = {.regularDue = at(minutes(30)), .backoff = true};
  // Both scripted draws are used up, so a draw here would throw.
  noteChange(schedule, at(seconds(10)), rules, random.source());
  EXPECT_EQ(random.taken, 2u);
  EXPECT_FALSE(schedule.change);
}

TEST(CycleScheduleTest, AStreamOfAnnouncementsDelaysEachCycleByTheLimitAndNoMore) {
  struct Case {
    std::string name;
    std::chrono::milliseconds gap;
    std::chrono::seconds streamFor;
    double draw;
    std::vector<int> wantStarts;
  };
  // Announcements every `gap` from 0 s for `streamFor`; the cycles that start within 100 s
  // (the interval is long). Each change-started cycle sees what was announced before it.
  const std::vector<Case> cases = {
      {"one a second: 10 s after the first, then every 30 s while it goes on",
       seconds(1),
       seconds(60),
       0.0,
       {10, 40, 70}},
      {"with a spread of 5 s on top of each", seconds(1), seconds(60), 0.5, {15, 45, 75}},
      {"one every 3 s settles after each, the spacing holds",
       seconds(3),
       seconds(60),
       0.0,
       {2, 32, 62}},
      {"a burst of 5 s settles 2 s after its last announcement", seconds(1), seconds(5), 0.0, {6}},
  };
  for (const Case& c : cases) {
    // The spread is left at its default, for which a draw of 0.5 gives the 5 s in the second case.
    const ScheduleRules rules{.phase = PhaseAfterChange::kKeep};
    const UniformSource random = [&c] { return c.draw; };
    // An hour away, the regular cycle cannot fall within the simulated 100 s.
    CycleSchedule schedule{.regularDue = at(minutes(60))};
    std::vector<int> starts;
    // Plays through the 100 s in steps of a tenth of a second. In the first case the limit ends
    // the burst at 10 s; the announcements from then on could settle by 20 s, but the spacing puts
    // the next cycle at 40 s and the one after at 70 s. In the second the spread is not added to
    // the spacing: 15 + 30 gives 45 s, not 50 s.
    for (auto t = std::chrono::milliseconds(0); t < seconds(100);
         t += std::chrono::milliseconds(100)) {
      const NextCycle next = nextCycle(schedule, rules);
      if (next.at <= at(t)) {
        starts.push_back(
            static_cast<int>(std::chrono::duration_cast<seconds>(next.at - at({})).count()));
        // The cycle takes no time and starts exactly when it was due, so the step width adds no
        // delay that could build up.
        noteCycle(
            schedule,
            {.reason = next.reason, .start = next.at, .end = next.at, .due = next.at + minutes(60)},
            rules, random);
      }
      // The announcement comes after the check for a due cycle, so one made at the very moment a
      // cycle starts counts for the next cycle.
      if (t < c.streamFor && t % c.gap == std::chrono::milliseconds(0)) {
        noteChange(schedule, at(t), rules, random);
      }
    }
    EXPECT_EQ(starts, c.wantStarts) << c.name;
  }
}

TEST(CycleScheduleTest, TheDaemonsRulesSpreadASixthOfTheClocksMinuteAndBackOffHalfAnHour) {
  // A clock whose minute can have any length. Through the Clock interface that length shows only
  // in deadlineAfter(), as the distance from steadyNow().
  struct MinuteClock final : Clock {
    explicit MinuteClock(std::chrono::nanoseconds length) : minute(length) {}
    ZonedTime nowLocal() const override { return {}; }
    ZonedTime nowUtc() const override { return {}; }
    // Not zero, so that a deadline taken for a length would give a wrong result.
    SteadyTime steadyNow() const override { return at(minutes(7)); }
    SteadyTime deadlineAfter(std::chrono::minutes m) const override {
      return steadyNow() + minute * m.count();
    }
    WaitResult waitUntil(SteadyTime, const Context&, std::initializer_list<Notification>,
                         std::span<const WaitFd>) const override {
      return WaitResult::kTimedOut;
    }
    std::chrono::nanoseconds minute;
  };
  EXPECT_EQ(daemonScheduleRules(MinuteClock(minutes(1))).settleSpread, seconds(10));
  EXPECT_EQ(daemonScheduleRules(MinuteClock(minutes(1))).retryStep, minutes(1));
  // A test build's minute of a second spreads over a sixth of a second; the settling, its
  // limit and the spacing stay real seconds.
  const ScheduleRules test = daemonScheduleRules(MinuteClock(seconds(1)));
  // A second does not divide evenly by six: both sides are cut to 166666666 ns.
  EXPECT_EQ(test.settleSpread, std::chrono::nanoseconds(1'000'000'000 / 6));
  EXPECT_EQ(test.retryStep, seconds(1));
  EXPECT_EQ(test.settle, seconds(2));
  EXPECT_EQ(test.settleLimit, seconds(10));
  EXPECT_EQ(test.changeSpacing, seconds(30));

  // A refusal waits at least half an hour but never shortens a longer interval: 5 minutes become
  // 30, while 60 stay 60.
  EXPECT_EQ(waitAfterCycle(minutes(5), false), minutes(5));
  EXPECT_EQ(waitAfterCycle(minutes(5), true), minutes(30));
  EXPECT_EQ(waitAfterCycle(minutes(30), true), minutes(30));
  EXPECT_EQ(waitAfterCycle(minutes(60), true), minutes(60));
}

TEST(CycleScheduleTest, WhereACycleLeavesTheNextRegularOne) {
  struct Case {
    std::string name;
    PhaseAfterChange phase;
    FinishedCycle cycle;
    SteadyTime wantDue;
    bool wantBackoff;
  };
  // Before each cycle the regular one is due at 5 min; each cycle ends 1 s after its start.
  const auto finished = [](CycleReason reason, int startSeconds, std::chrono::nanoseconds wait,
                           bool refused = false) {
    // The one second of run time separates rules that count from the end of a cycle from those
    // that look at its start.
    const auto end = at(seconds(startSeconds + 1));
    return FinishedCycle{.reason = reason,
                         .start = at(seconds(startSeconds)),
                         .end = end,
                         .due = end + wait,
                         .refused = refused};
  };
  const auto kChange = CycleReason::kChange;
  const auto kRegular = CycleReason::kRegular;
  // Under kKeep the due time of 300 s stands as long as the cycle ends before it. The cycle
  // started at 299 s ends right at 300 s, which already counts as fallen due, so the interval is
  // added to its end. Under kRedraw the draw of 0.25 gives 75 s of 5 minutes; of 1 minute it would
  // give 15 s, less than the 30 s spacing, so the whole minute is waited.
  const std::vector<Case> cases = {
      {"a regular cycle: the interval from its end", PhaseAfterChange::kKeep,
       finished(kRegular, 300, minutes(5)), at(seconds(301) + minutes(5)), false},
      {"a change-started cycle keeps the regular phase", PhaseAfterChange::kKeep,
       finished(kChange, 40, minutes(5)), at(minutes(5)), false},
      {"unless the regular cycle fell due while it ran", PhaseAfterChange::kKeep,
       finished(kChange, 299, minutes(5)), at(seconds(300) + minutes(5)), false},
      {"or it was refused: the back-off from its end", PhaseAfterChange::kKeep,
       finished(kChange, 40, minutes(30), true), at(seconds(41) + minutes(30)), true},
      {"a refused regular cycle", PhaseAfterChange::kKeep,
       finished(kRegular, 300, minutes(30), true), at(seconds(301) + minutes(30)), true},
      {"counted anew: from the change-started cycle", PhaseAfterChange::kCountAnew,
       finished(kChange, 40, minutes(5)), at(seconds(41) + minutes(5)), false},
      {"redrawn: a share of the interval after it", PhaseAfterChange::kRedraw,
       finished(kChange, 40, minutes(5)), at(seconds(41) + seconds(75)), false},
      {"a share below the change spacing: the whole interval", PhaseAfterChange::kRedraw,
       finished(kChange, 40, minutes(1)), at(seconds(41) + minutes(1)), false},
      {"a redrawn phase still backs off in full", PhaseAfterChange::kRedraw,
       finished(kChange, 40, minutes(30), true), at(seconds(41) + minutes(30)), true},
      {"a heal keeps the regular phase whatever the rule", PhaseAfterChange::kRedraw,
       finished(CycleReason::kRecordHeal, 40, minutes(5)), at(minutes(5)), false},
      {"unless the regular cycle fell due while the heal ran", PhaseAfterChange::kCountAnew,
       finished(CycleReason::kRecordHeal, 299, minutes(5)), at(seconds(300) + minutes(5)), false},
  };
  for (const Case& c : cases) {
    const ScheduleRules rules{.phase = c.phase};
    // Starts with a back-off and a pending change, to show that a finished cycle clears the change
    // in every case and the back-off unless it was refused itself.
    CycleSchedule schedule{
        .regularDue = at(minutes(5)), .backoff = true, .change = burst(20, 20, seconds(7))};
    // One draw must be enough, since none of these cycles ends in a transient failure.
    ScriptedUniform random{.draws = {0.25}};
    noteCycle(schedule, c.cycle, rules, random.source());
    EXPECT_EQ(schedule.regularDue, c.wantDue) << c.name;
    EXPECT_EQ(schedule.backoff, c.wantBackoff) << c.name;
    EXPECT_FALSE(schedule.change) << c.name;
    // The spacing counts from the start of a change-started cycle. Regular cycles and heals leave
    // it unset, so they do not hold back a later change.
    EXPECT_EQ(schedule.lastChangeCycle,
              c.cycle.reason == kChange ? std::optional(c.cycle.start) : std::nullopt)
        << c.name;
    EXPECT_EQ(nextCycle(schedule, rules).reason, CycleReason::kRegular) << c.name;
  }
}

TEST(CycleScheduleTest, TransientFailuresRetrySoonerWithADoublingJitteredStepUpToTheInterval) {
  struct Step {
    CycleReason reason;
    // Transient failures are retried early, while refused cycles wait out the back-off; no step
    // here sets both.
    bool transient;
    bool refused;
    double draw;
    // When the next regular cycle is due, in seconds after the cycle's end.
    double wantAfter;
  };
  struct Case {
    std::string name;
    std::chrono::minutes interval;
    std::vector<Step> steps;
  };
  const auto kRegular = CycleReason::kRegular;
  const auto kChange = CycleReason::kChange;
  // The wait is the draw times the current step, which begins at 1 minute, doubles with each
  // failure in a row and is capped by the interval. With 10 minutes and draws of 0.5, the fifth
  // step would be 16 minutes and is cut to 10, which gives 300 s. A draw of 0.0 still waits a
  // sixtieth of the step, 10 s. In the last case the redrawn phase would be 0.9 * 300 = 270 s, so
  // the retry after 0.9 * 120 = 108 s comes first.
  const std::vector<Case> cases = {
      {"1, 2, 4, 8 minutes, each a drawn share (a sixtieth at least), then the interval's cap",
       minutes(10),
       {{kRegular, true, false, 0.5, 30},
        {kRegular, true, false, 0.5, 60},
        {kRegular, true, false, 0.5, 120},
        {kRegular, true, false, 0.5, 240},
        {kRegular, true, false, 0.5, 300},
        {kRegular, true, false, 0.5, 300},
        {kRegular, true, false, 0.0, 10},
        {kRegular, true, false, 0.99, 594}}},
      {"the first success ends it: the interval, then a new failure starts at 1 minute",
       minutes(5),
       {{kRegular, true, false, 0.5, 30},
        {kRegular, true, false, 0.5, 60},
        {kRegular, false, false, 0.5, 300},
        {kRegular, true, false, 0.5, 30}}},
      {"a refusal backs off in full and ends the retries",
       minutes(5),
       {{kRegular, true, false, 0.5, 30},
        {kRegular, false, true, 0.5, 1800},
        {kRegular, true, false, 0.5, 30}}},
      {"an interval shorter than the first step caps it",
       minutes(1),
       {{kRegular, true, false, 0.5, 30}, {kRegular, true, false, 0.5, 30}}},
      // The change-started cycle draws its redrawn phase first (0.9 of 5 min), then the retry.
      {"a failed change-started cycle retries no later than its redrawn phase",
       minutes(5),
       {{kRegular, true, false, 0.5, 30}, {kChange, true, false, 0.9, 0.9 * 120}}},
  };
  for (const Case& c : cases) {
    const ScheduleRules rules{};
    // One schedule lives through all steps of a case, because it remembers how far the doubling
    // has come.
    CycleSchedule schedule{.regularDue = at(minutes(1))};
    auto end = at(minutes(1) + seconds(1));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // A failed change-started cycle takes two draws, one for the phase and one for the retry.
      // Both are the same number, so their order does not affect the result.
      ScriptedUniform random{.draws = {step.draw, step.draw}};
      // The wait is worked out by the caller and handed over in `due`; noteCycle() may only bring
      // it forward.
      const auto wait =
          step.refused ? std::max<std::chrono::minutes>(c.interval, kFatalBackoff) : c.interval;
      noteCycle(schedule,
                {.reason = step.reason,
                 .start = end - seconds(1),
                 .end = end,
                 .due = end + wait,
                 .refused = step.refused,
                 .transient = step.transient},
                rules, random.source());
      const std::chrono::duration<double> after = schedule.regularDue - end;
      // The share is computed in floating point, so the last digits may differ.
      EXPECT_NEAR(after.count(), step.wantAfter, 1e-6) << c.name << ", cycle " << i;
      EXPECT_EQ(schedule.backoff, step.refused) << c.name << ", cycle " << i;
      // The next cycle starts when it falls due and again runs for one second.
      end = schedule.regularDue + seconds(1);
    }
  }

  // Zero: the rule before, a transient failure waits the interval and draws nothing.
  CycleSchedule schedule{.regularDue = at(minutes(5))};
  // Without any draws, the first attempt to take one would throw.
  ScriptedUniform random{};
  noteCycle(schedule,
            {.reason = CycleReason::kRegular,
             .start = at(minutes(5)),
             .end = at(minutes(5)),
             .due = at(minutes(10)),
             .transient = true},
            ScheduleRules{.retryStep = {}}, random.source());
  EXPECT_EQ(schedule.regularDue, at(minutes(10)));
  EXPECT_EQ(random.taken, 0u);
}

TEST(CycleScheduleTest, TheRetryStepOfTheLargestIntervalDoublesWithoutOverflow) {
  CycleSchedule schedule{.regularDue = at(minutes(1))};
  // Close to one, so each wait is nearly the full step and growth or a wrap-around shows directly.
  const UniformSource almostOne = [] { return 0.999; };
  const auto end = at(minutes(1));
  std::chrono::nanoseconds last{0};
  // One minute is 6e10 ns and passes the signed 64-bit range after 28 doublings, so 80 rounds go
  // far beyond the point where a plain doubling would overflow.
  for (int i = 0; i < 80; ++i) {
    // Every round ends at the same time, so the waits can be compared with each other directly.
    noteCycle(schedule,
              {.reason = CycleReason::kRegular,
               .start = end,
               .end = end,
               .due = SteadyTime::max(),
               .transient = true},
              ScheduleRules{}, almostOne);
    const auto after = schedule.regularDue - end;
    // Equal values are allowed, because the wait stays the same once the cap is reached.
    EXPECT_GE(after, last) << i;
    last = after;
  }
  // The step must really have grown up to the cap: 0.999 of the whole remaining range is well over
  // half of it.
  EXPECT_GT(last, (SteadyTime::max() - end) / 2);
}

TEST(CycleScheduleTest, SeededSourcesRepeatThemselvesAndStayInRange) {
  // Two separate sources from one seed must run in step, so neither may draw on state shared with
  // the other.
  const UniformSource a = seededUniform(42);
  const UniformSource b = seededUniform(42);
  std::set<double> seen;
  for (int i = 0; i < 1000; ++i) {
    const double x = a();
    EXPECT_EQ(x, b());
    EXPECT_GE(x, 0.0);
    // One itself is excluded, so a drawn share never reaches the full length.
    EXPECT_LT(x, 1.0);
    seen.insert(x);
  }
  // The set keeps each value once, so a constant or quickly repeating source would fail; a few
  // chance repeats are tolerated.
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
}  // namespace ombrelyte
