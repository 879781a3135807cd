/*
 * Checks the real clock's two time readings and the ways in which its wait can end.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace ombrelyte {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, UtcHasNoOffsetAndLocalTheZonesOffset) {
  const RealClock clock;
  const ZonedTime utc = clock.nowUtc();
  const ZonedTime local = clock.nowLocal();
  EXPECT_EQ(utc.offsetSeconds, 0);
  EXPECT_EQ(local.offsetSeconds, localOffsetAt(local.utc));
  // The two readings are taken one after the other, so they are compared with a margin.
  EXPECT_LT(std::chrono::abs(local.utc - utc.utc), 1min);
}

TEST(RealClockTest, MinutesLastTheGivenSeconds) {
  // Zero seconds to the minute: any wait is over at once.
  EXPECT_EQ(RealClock(0).wait(5min, Context::background()), WaitResult::kTimedOut);
}

TEST(RealClockTest, CancellationOrAClosedNotificationEndsTheWait) {
  const RealClock clock;
  Notification closed;
  closed.close();
  // One closed notification is enough, though the other stays open.
  EXPECT_EQ(clock.wait(60min, Context::background(), {Notification(), closed}),
            WaitResult::kNotified);

  CancelSource cancel;
  // The wait runs on another thread, so the cancellation may come before or during it; either way
  // it must end without lasting the 60 minutes.
  auto waited = std::async(std::launch::async, [&] { return clock.wait(60min, cancel.context()); });
  cancel.cancel();
  EXPECT_EQ(waited.get(), WaitResult::kNotified);
}

}  // namespace
}  // namespace ombrelyte
