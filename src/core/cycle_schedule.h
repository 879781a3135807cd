#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"

namespace ombrelyte {

// Draws a number uniform in [0, 1).
using UniformSource = std::function<double()>;

// A source seeded with `seed`: the daemon's takes one from the system, the fleet model and
// the tests fixed ones.
UniformSource seededUniform(std::uint64_t seed);

// What a change-started cycle does to the regular cycle that was due after it.
enum class PhaseAfterChange {
  // It stays where it was: machines that saw the same event keep the phases they had.
  kKeep,
  // It comes a random share of the interval after the change-started cycle (the whole
  // interval where the share is below changeSpacing): machines that saw the same event take
  // random phases, whatever phases they had.
  kRedraw,
  // The interval counts anew from the change-started cycle, which puts every machine that saw
  // the same event in step for good (the rule before the fleet model; kept to measure it).
  kCountAnew,
};

// Each change-started cycle waits a share of this on top of its settling, drawn once per
// change, so that the machines of a region that reconnects at once do not reach the service in
// the same seconds. Nominal time: test builds shorten it with their minutes (see
// daemonScheduleRules).
inline constexpr std::chrono::seconds kSettleSpread{10};

// After a permanent refusal the next cycle waits at least this long, whatever changes.
inline constexpr std::chrono::minutes kFatalBackoff{30};

struct ScheduleRules {
  // A burst of announcements (a reconnect brings dozens) has settled after this much quiet.
  std::chrono::nanoseconds settle = std::chrono::seconds(2);
  // However long a burst goes on (a gateway announcing every second, churn of addresses), its
  // cycle waits no longer than this after the burst's first announcement, plus the spread.
  std::chrono::nanoseconds settleLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds settleSpread = kSettleSpread;
  // The least time between the starts of two change-started cycles.
  std::chrono::nanoseconds changeSpacing = std::chrono::seconds(30);
  PhaseAfterChange phase = PhaseAfterChange::kRedraw;
  // After a transient failure the next cycle comes a share of this first step, drawn anew
  // each time, and of a step twice as long after each further one, up to the interval: a
  // client is back soon after a short outage, and a fleet that failed together does not come
  // back together. Zero: a transient failure waits the interval, as a success does (the rule
  // before the fleet model; kept to measure it). Nominal, like kSettleSpread.
  std::chrono::nanoseconds retryStep = std::chrono::minutes(1);
};

// The daemon's rules on `clock`: the spread in the clock's minutes (a sixth of one), the
// first retry step in them (one), the settling, its limit and the spacing in real seconds, as HTTP
// time-outs are.
ScheduleRules daemonScheduleRules(const Clock& clock);

// The wait after a cycle, in nominal minutes: the interval, or after a permanent refusal the
// longer of the interval and kFatalBackoff. It does not grow over consecutive refusals.
std::chrono::minutes waitAfterCycle(std::chrono::minutes interval, bool refused);

// Why a cycle starts. kRecordHeal: the record check found the record at the authoritative
// servers different (or due for a refresh) and asked for a push at once.
enum class CycleReason { kRegular, kChange, kRecordHeal };

// A change that no cycle has seen yet: the burst of its announcements so far.
struct PendingChange {
  SteadyTime first;
  SteadyTime last;
  // Its share of the spread, drawn at its first announcement.
  std::chrono::nanoseconds spread{0};
};

// The daemon's schedule between two cycles.
struct CycleSchedule {
  // When the next regular cycle is due: the interval (after a permanent refusal the back-off)
  // counted from the end of the cycle that set it.
  SteadyTime regularDue{};
  // After a permanent refusal: no change brings a cycle forward until the back-off is over.
  bool backoff = false;
  // How many cycles in a row ended in a transient failure: the number of the next retry step.
  int transientFailures = 0;
  std::optional<PendingChange> change{};
  // The start of the last change-started cycle.
  std::optional<SteadyTime> lastChangeCycle{};
};

struct NextCycle {
  SteadyTime at;
  CycleReason reason;
};

// When the next cycle starts and why. A change that counts starts one settle after its last
// announcement or settleLimit after its first, whichever comes sooner, plus its spread; but
// not sooner than changeSpacing after the last change-started cycle; a regular cycle due first
// (or at the same time) starts instead, so a change never puts one off. During a back-off only
// the regular cycle counts.
NextCycle nextCycle(const CycleSchedule& schedule, const ScheduleRules& rules);

// A change that counts was announced at `at`. The first announcement of a change draws its
// spread from `random` and starts the settling's limit; later ones of the same burst only move
// the settling on. Ignored during a back-off: the next cycle sees the change anyway.
void noteChange(CycleSchedule& schedule, SteadyTime at, const ScheduleRules& rules,
                const UniformSource& random);

struct FinishedCycle {
  CycleReason reason;
  SteadyTime start;
  SteadyTime end;
  // The end plus the interval, or plus the back-off after a permanent refusal.
  SteadyTime due;
  // It ended in a permanent refusal.
  bool refused = false;
  // It ended in a failure that may pass by itself: the service or the echo endpoints did not
  // answer, or answered with an error of their own.
  bool transient = false;
};

// A cycle ran; it saw every change announced before it. A regular cycle, a refused one and,
// with kCountAnew, every cycle sets the next regular cycle to `cycle.due`. With kKeep a
// change-started cycle leaves it, unless it fell due while the cycle ran: then the cycle served
// it, and the interval counts from its end. A heal leaves it that way whatever the phase rule:
// it answers one machine's record, not an event that many machines saw at once. With kRedraw it
// sets it to its end plus a share of the interval drawn from `random`, or the whole interval where
// the share is below changeSpacing. After a transient failure the next regular cycle comes no
// later than the retry: a share drawn from `random` of the retry step (a sixtieth of it at
// least), which doubles with each failure in a row up to the interval; the first cycle that does
// not fail that way ends the retries. Either way no two cycles lie further apart than the interval,
// or the back-off after a refusal.
void noteCycle(CycleSchedule& schedule, const FinishedCycle& cycle, const ScheduleRules& rules,
               const UniformSource& random);

}  // namespace ombrelyte
