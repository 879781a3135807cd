/*
 * Tests the timing rules of the record check as plain functions over a schedule value, with
 * made-up points in time and no real waiting. The schedule holds the times of the regular check,
 * the confirmation after a push, the verification of a difference and the refresh. Functions that
 * take a round or note an event move those times on, so the order of calls within a case matters.
 * The minute is a parameter of the schedule, which lets a build run on shortened time.
 */
#include "core/record_check_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrelyte {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Turns an offset into a point on the steady clock, counted from that clock's zero, so that
// expected times are exact.
SteadyTime at(std::chrono::nanoseconds since) { return SteadyTime{} + since; }

constexpr auto kDay = hours(24);

TEST(RecordCheckScheduleTest, StartPlacesTheHourlyCheckAtItsPhaseAndTheRefreshAfterTheLastPush) {
  struct Case {
    std::string name;
    double phase;
    std::optional<std::chrono::nanoseconds> sincePush;
    SteadyTime regularAt;
    SteadyTime refreshAt;
  };
  const SteadyTime now = at(hours(1));
  const std::vector<Case> cases = {
      {"no known push: 30 days from the start", 0, std::nullopt, now, now + 30 * kDay},
      {"a quarter of the hour", 0.25, std::nullopt, now + minutes(15), now + 30 * kDay},
      {"a push ten days ago", 0.5, 10 * kDay, now + minutes(30), now + 20 * kDay},
      {"a push 30 days ago refreshes at once", 0, 30 * kDay, now, now},
      {"an older one too", 0, 45 * kDay, now, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The phase is a fraction of the hour: 0.25 puts the first check 15 minutes on. The refresh
    // comes 30 days after the last push, so one from 10 days ago leaves 20 days; for one from 45
    // days ago that time has passed, and the refresh is set to now, not earlier.
    const auto schedule = startRecordCheckSchedule(minutes(1), now, c.phase, c.sincePush);
    EXPECT_EQ(schedule.regularAt, c.regularAt);
    EXPECT_EQ(schedule.refreshAt, c.refreshAt);
    EXPECT_FALSE(schedule.confirmAt);
    EXPECT_FALSE(schedule.verifyAt);
  }
}

TEST(RecordCheckScheduleTest, TakeRoundPrefersAVerificationThenAConfirmationThenTheRegularCheck) {
  struct Case {
    std::string name;
    RecordCheckSchedule schedule;
    RecordRound want;
    SteadyTime due;
  };
  const SteadyTime now = at(hours(2));
  const SteadyTime later = now + seconds(1);
  const RecordCheckSchedule base{.regularAt = now + hours(1), .refreshAt = now + kDay};
  // Builds a case from the base schedule, in which nothing is due yet, so that each case names
  // only what differs.
  auto with = [&](auto change) {
    RecordCheckSchedule s = base;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"nothing due", base, RecordRound::kNone, now + hours(1)},
      {"the regular check sets the next an hour on", with([&](auto& s) { s.regularAt = now; }),
       RecordRound::kRegular, now + hours(1)},
      {"a daily one a day on", with([&](auto& s) {
         s.regularAt = now;
         s.daily = true;
       }),
       RecordRound::kRegular, now + kDay},
      {"a confirmation before the regular check", with([&](auto& s) {
         s.regularAt = now;
         s.confirmAt = now;
       }),
       RecordRound::kConfirm, now},
      {"a verification before both", with([&](auto& s) {
         s.regularAt = now;
         s.confirmAt = now;
         s.verifyAt = now;
       }),
       RecordRound::kVerify, now},
      {"one not yet due is left", with([&](auto& s) { s.verifyAt = later; }), RecordRound::kNone,
       later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCheckSchedule schedule = c.schedule;
    // Taking a round alters the schedule, so the due time is read afterwards. A regular round
    // moves on by an hour or a day; after a confirmation or verification the due time is still
    // now, so the rounds passed over are not put off.
    EXPECT_EQ(takeRound(schedule, now), c.want);
    EXPECT_EQ(recordCheckDue(schedule, false), c.due);
    // With a query in flight only the refresh can fall due.
    EXPECT_EQ(recordCheckDue(schedule, true), schedule.refreshAt);
  }
}

TEST(RecordCheckScheduleTest, APushStartsTheConfirmationSeriesAndAnswersAWaitingDifference) {
  auto schedule = startRecordCheckSchedule(minutes(1), at({}), 0.5, std::nullopt);
  schedule.verifyAt = at(minutes(1));
  const SteadyTime pushed = at(hours(3));
  notePush(schedule, pushed);
  EXPECT_FALSE(schedule.verifyAt);
  EXPECT_EQ(schedule.refreshAt, pushed + 30 * kDay);

  // The push itself sets the first confirmation, and each confirmNext moves to the following one
  // until it returns false. The offsets count from the push, not from the previous query.
  std::vector<std::chrono::nanoseconds> series{*schedule.confirmAt - pushed};
  while (confirmNext(schedule)) series.push_back(*schedule.confirmAt - pushed);
  EXPECT_EQ(series, (std::vector<std::chrono::nanoseconds>{seconds(2), seconds(10), seconds(30),
                                                           kConfirmSeriesEnd}));

  EXPECT_EQ(confirmedAfter(schedule, pushed + milliseconds(10'400)), seconds(10));
  // Rounded to the nearest second: 10.4 s gives 10 and 10.6 s gives 11.
  EXPECT_EQ(confirmedAfter(schedule, pushed + milliseconds(10'600)), seconds(11));
  // Measured in the build's minutes, reported in nominal seconds.
  schedule.minute = seconds(6);
  // Three seconds are half of a six-second minute, hence 30 nominal seconds.
  EXPECT_EQ(confirmedAfter(schedule, pushed + seconds(3)), seconds(30));
  schedule.minute = {};
  // A minute of zero length must give zero instead of a division by zero.
  EXPECT_EQ(confirmedAfter(schedule, pushed + seconds(3)), seconds(0));
}

TEST(RecordCheckScheduleTest, ARefreshWaitsAMinuteWhileCyclesAreHeld) {
  auto schedule = startRecordCheckSchedule(minutes(1), at({}), 0, 30 * kDay);
  const SteadyTime now = at(minutes(5));
  // The refresh is due at time zero, as the last push was 30 days ago. While held it is not taken
  // but moved to a minute from now, from minute 5 to minute 6.
  EXPECT_FALSE(takeRefresh(schedule, now, true));
  EXPECT_EQ(schedule.refreshAt, now + minutes(1));
  EXPECT_FALSE(takeRefresh(schedule, now, false)) << "not due yet";
  EXPECT_TRUE(takeRefresh(schedule, now + minutes(1), false));
  // The next 30 days count from the moment the refresh was taken, not from when it first fell due.
  EXPECT_EQ(schedule.refreshAt, now + minutes(1) + 30 * kDay);
}

TEST(RecordCheckScheduleTest, HealsAtMostHourlyAndTurnDailyInsteadOfTheFourthInARow) {
  struct Step {
    std::chrono::nanoseconds at;
    HealChoice want;
  };
  auto schedule = startRecordCheckSchedule(minutes(1), at({}), 0, std::nullopt);
  // The heals at hours 1, 2 and 3 are the three in a row, and hour 4 slows the check down instead
  // of healing. The wait at 1:59 does not count as a heal, and exactly one hour after the last is
  // enough.
  const std::vector<Step> steps = {
      {hours(1), HealChoice::kHeal},
      {hours(1) + minutes(59), HealChoice::kWait},
      {hours(2), HealChoice::kHeal},
      {hours(3), HealChoice::kHeal},
      {hours(4), HealChoice::kGoDaily},
      // Once daily, every confirmed difference heals again, an hour apart at least.
      {hours(5), HealChoice::kHeal},
      {hours(5) + minutes(30), HealChoice::kWait},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<minutes>(step.at).count());
    EXPECT_EQ(chooseHeal(schedule, at(step.at)), step.want);
    if (step.want == HealChoice::kGoDaily) {
      // Going daily also moves the regular check, here from hour 4 to hour 28.
      EXPECT_EQ(schedule.regularAt, at(step.at) + kDay);
    }
  }
  EXPECT_TRUE(schedule.daily);

  noteDifference(schedule, at(hours(6)));
  // A difference is not acted on at once; it only sets a second look one minute later.
  EXPECT_EQ(schedule.verifyAt, at(hours(6) + minutes(1)));
  // A match turns the check hourly again and counts the heals anew.
  EXPECT_TRUE(noteMatch(schedule, at(hours(7))));
  EXPECT_FALSE(schedule.daily);
  EXPECT_EQ(schedule.regularAt, at(hours(8)));
  // The return value tells whether the match ended a daily stretch, so a second match in a row
  // gives false.
  EXPECT_FALSE(noteMatch(schedule, at(hours(8))));
  EXPECT_EQ(schedule.healsInARow, 0);
}

}  // namespace
}  // namespace ombrelyte
