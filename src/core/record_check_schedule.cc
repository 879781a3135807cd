/*
 * Keeps the timetable of the record check as plain functions over one RecordCheckSchedule; the
 * current time comes in as `now`, no clock is read here. notePush opens the confirmation series,
 * takeRound hands out one due query and takes it off, and the query's outcome then sets what
 * follows through confirmNext, noteDifference, noteMatch or chooseHeal. The refresh runs beside
 * this on its own time.
 */
#include "core/record_check_schedule.h"

#include <algorithm>
#include <array>

namespace ombrelyte {
namespace {

// Seconds after an accepted push at which the servers are asked whether they have it.
constexpr std::array<double, 4> kConfirmSeconds{2, 10, 30, kConfirmSeriesEnd.count()};
constexpr double kVerifyMinutes = 1;
constexpr double kHourMinutes = 60;
constexpr double kDayMinutes = 24 * 60;
constexpr double kRefreshMinutes = 30 * kDayMinutes;
constexpr int kHealsBeforeDaily = 3;

// Turns nominal minutes into build time: with a `minute` of one second, a count of 60 lasts one
// real minute.
std::chrono::nanoseconds minutes(const RecordCheckSchedule& schedule, double count) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(schedule.minute * count);
}

}  // namespace

RecordCheckSchedule startRecordCheckSchedule(std::chrono::nanoseconds minute, SteadyTime now,
                                             double phase,
                                             std::optional<std::chrono::nanoseconds> sincePush) {
  RecordCheckSchedule schedule{.minute = minute};
  // A phase of 0.25 puts the first regular check 15 nominal minutes after `now`.
  schedule.regularAt = now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 minutes(schedule, kHourMinutes) * phase);
  double left = kRefreshMinutes;
  if (sincePush) {
    // A push 10 days ago leaves 43200 - 14400 = 28800 minutes; the lower bound of 0 makes an
    // overdue refresh fall due at `now`.
    left = std::max(
        0.0, kRefreshMinutes - std::chrono::duration<double, std::ratio<60>>(*sincePush).count());
  }
  schedule.refreshAt = now + minutes(schedule, left);
  return schedule;
}

void notePush(RecordCheckSchedule& schedule, SteadyTime now) {
  schedule.pushedAt = now;
  schedule.confirmStep = 0;
  schedule.confirmAt = now + minutes(schedule, kConfirmSeconds[0] / 60);
  schedule.verifyAt.reset();
  schedule.refreshAt = now + minutes(schedule, kRefreshMinutes);
}

SteadyTime recordCheckDue(const RecordCheckSchedule& schedule, bool inFlight) {
  SteadyTime earliest = schedule.refreshAt;
  // A regular, verify or confirm time that passes during the query would otherwise come back as a
  // deadline already elapsed.
  if (inFlight) return earliest;
  earliest = std::min(earliest, schedule.regularAt);
  for (const auto& at : {schedule.verifyAt, schedule.confirmAt}) {
    if (at) earliest = std::min(earliest, *at);
  }
  return earliest;
}

bool takeRefresh(RecordCheckSchedule& schedule, SteadyTime now, bool cyclesHeld) {
  if (schedule.refreshAt > now) return false;
  // The next time is set before any push succeeds; an accepted one moves it again through
  // notePush.
  schedule.refreshAt = now + minutes(schedule, cyclesHeld ? kVerifyMinutes : kRefreshMinutes);
  return !cyclesHeld;
}

RecordRound takeRound(RecordCheckSchedule& schedule, SteadyTime now) {
  if (schedule.verifyAt && *schedule.verifyAt <= now) {
    schedule.verifyAt.reset();
    return RecordRound::kVerify;
  }
  if (schedule.confirmAt && *schedule.confirmAt <= now) {
    schedule.confirmAt.reset();
    return RecordRound::kConfirm;
  }
  if (schedule.regularAt <= now) {
    // Counted from `now`, not from the old regularAt, so a late check is not followed by a burst
    // of missed ones.
    schedule.regularAt = now + minutes(schedule, schedule.daily ? kDayMinutes : kHourMinutes);
    return RecordRound::kRegular;
  }
  return RecordRound::kNone;
}

bool confirmNext(RecordCheckSchedule& schedule) {
  // The step moves on first: after the query at 90 seconds (step 3) it becomes 4, the array's
  // size, and the series ends.
  if (++schedule.confirmStep >= kConfirmSeconds.size()) return false;
  // Measured from the push, so slow answers do not shift the later queries.
  schedule.confirmAt =
      schedule.pushedAt + minutes(schedule, kConfirmSeconds[schedule.confirmStep] / 60);
  return true;
}

std::chrono::seconds confirmedAfter(const RecordCheckSchedule& schedule, SteadyTime now) {
  const double minute = std::chrono::duration<double>(schedule.minute).count();
  // Scales real time back to nominal seconds: half a second at a one-second minute gives 0.5 / 1 *
  // 60 = 30.
  const double took =
      minute > 0 ? std::chrono::duration<double>(now - schedule.pushedAt).count() / minute * 60 : 0;
  return std::chrono::seconds(static_cast<long>(took + 0.5));
}

void noteDifference(RecordCheckSchedule& schedule, SteadyTime now) {
  schedule.verifyAt = now + minutes(schedule, kVerifyMinutes);
}

bool noteMatch(RecordCheckSchedule& schedule, SteadyTime now) {
  schedule.healsInARow = 0;
  // An hourly schedule returns here with regularAt untouched, which keeps its phase.
  if (!schedule.daily) return false;
  schedule.daily = false;
  schedule.regularAt = now + minutes(schedule, kHourMinutes);
  return true;
}

HealChoice chooseHeal(RecordCheckSchedule& schedule, SteadyTime now) {
  // Waiting changes neither the count nor the time of the last heal.
  if (schedule.lastHealAt && now - *schedule.lastHealAt < minutes(schedule, kHourMinutes)) {
    return HealChoice::kWait;
  }
  // Three heals bring the count to 3, and the next call switches to daily. Once `daily` is set
  // this branch is skipped, so a later difference heals again and the count goes on to 4.
  if (schedule.healsInARow >= kHealsBeforeDaily && !schedule.daily) {
    schedule.daily = true;
    schedule.regularAt = now + minutes(schedule, kDayMinutes);
    return HealChoice::kGoDaily;
  }
  ++schedule.healsInARow;
  schedule.lastHealAt = now;
  return HealChoice::kHeal;
}

}  // namespace ombrelyte
