#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/clock.h"

namespace ombrelyte {

// The record check's query that falls due next, when none is in flight.
enum class RecordRound {
  kNone,
  // After an accepted push: do the servers have it yet?
  kConfirm,
  // The hourly (or daily) check.
  kRegular,
  // A minute after a difference: is it still there?
  kVerify,
};

// What a confirmed difference at the authoritative servers leads to.
enum class HealChoice {
  // The last heal is less than an hour old.
  kWait,
  // Three heals in a row did not stick: from now on the record is checked once a day.
  kGoDaily,
  kHeal,
};

// When the record check asks the authoritative servers, refreshes and heals. Every period is
// counted in `minute` (one minute of the build, shorter in test builds).
struct RecordCheckSchedule {
  std::chrono::nanoseconds minute = std::chrono::minutes(1);
  SteadyTime regularAt{};
  SteadyTime refreshAt{};
  std::optional<SteadyTime> verifyAt{};
  std::optional<SteadyTime> confirmAt{};
  // The confirmation series: when the push was accepted, and the next query's place in it.
  SteadyTime pushedAt{};
  std::size_t confirmStep = 0;
  std::optional<SteadyTime> lastHealAt{};
  int healsInARow = 0;
  bool daily = false;
};

// The seconds after an accepted push at which the confirmation series asks, in nominal time.
inline constexpr std::chrono::seconds kConfirmSeriesEnd{90};

// The schedule of a check started at `now`: the hourly check at `phase` (in [0, 1)) of the
// hour, the refresh 30 days after the last push, which was `sincePush` ago (the 30 days count
// from `now` without a known push; a push older than that refreshes at once).
RecordCheckSchedule startRecordCheckSchedule(std::chrono::nanoseconds minute, SteadyTime now,
                                             double phase,
                                             std::optional<std::chrono::nanoseconds> sincePush);

// The push was accepted at `now`: the confirmation series starts, a difference waiting for its
// second look is answered, and the refresh counts 30 days anew.
void notePush(RecordCheckSchedule& schedule, SteadyTime now);

// The earliest time at which something falls due; with a query in flight only the refresh.
SteadyTime recordCheckDue(const RecordCheckSchedule& schedule, bool inFlight);

// The refresh is due at `now`: with `cyclesHeld` it is put off by a minute and false comes back,
// else the next one counts 30 days from `now` and true says to refresh now.
bool takeRefresh(RecordCheckSchedule& schedule, SteadyTime now, bool cyclesHeld);

// The query due at `now`, if any (a verification before a confirmation before the regular
// check), taken off the schedule; a regular check sets the next one an hour (or a day) on.
RecordRound takeRound(RecordCheckSchedule& schedule, SteadyTime now);

// A confirmation query found no match (or failed): the next one of the series is set and true
// comes back, or false after the last.
bool confirmNext(RecordCheckSchedule& schedule);

// How long a confirmed push took to show, in nominal seconds, rounded; a build whose minutes
// take no time confirms at once.
std::chrono::seconds confirmedAfter(const RecordCheckSchedule& schedule, SteadyTime now);

// A regular check found a difference: it is looked at again a minute later.
void noteDifference(RecordCheckSchedule& schedule, SteadyTime now);

// A regular check found the record as pushed: the heals count anew, and a daily schedule turns
// hourly again, from `now` (true when it did).
bool noteMatch(RecordCheckSchedule& schedule, SteadyTime now);

// A verification confirmed a difference at `now`, with cycles free to run: at most one heal an
// hour, and instead of the fourth in a row the daily schedule.
HealChoice chooseHeal(RecordCheckSchedule& schedule, SteadyTime now);

}  // namespace ombrelyte
