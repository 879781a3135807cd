/*
 * Exercises waitForEvents, which blocks until a notification closes, a descriptor becomes ready or
 * the deadline passes, and reports which of these ended it. With the largest time point as
 * deadline only an event can end the wait, so a missed event shows up as a hang. Where the event
 * has to come from outside, the wait runs in std::async while the test thread triggers it.
 */
#include "base/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/fd.h"

namespace ombrelyte {
namespace {

using namespace std::chrono_literals;

constexpr auto kForever = std::chrono::steady_clock::time_point::max();

// A wait for the notifications given, until `deadline`.
WaitResult waitFor(std::chrono::steady_clock::time_point deadline,
                   std::initializer_list<Notification> notifications) {
  return waitForEvents(deadline,
                       std::span<const Notification>(notifications.begin(), notifications.size()));
}

TEST(WaitForEventsTest, AlreadyClosedNotificationEndsEvenAnEndlessWaitAtOnce) {
  Notification open, closed;
  closed.close();
  // The closed one comes second, so a wait that looked at the first alone would hang.
  EXPECT_EQ(waitFor(kForever, {open, closed}), WaitResult::kNotified);
}

TEST(WaitForEventsTest, TimesOutWhenNothingCloses) {
  Notification n;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(waitFor(now, {n}), WaitResult::kTimedOut);
  EXPECT_EQ(waitFor(now + 1ms, {}), WaitResult::kTimedOut);
}

TEST(WaitForEventsTest, CloseFromAnotherThreadEndsAnEndlessWait) {
  Notification n;
  // The lambda holds a copy of n, so this works only because copies share one closed state. The
  // close may come before or during the wait.
  auto waited = std::async(std::launch::async, [n] { return waitFor(kForever, {n}); });
  n.close();
  EXPECT_EQ(waited.get(), WaitResult::kNotified);
}

TEST(WaitForEventsTest, ADescriptorWithDataEndsTheWaitButAClosedNotificationWins) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // Closing the idle write end would raise a hang-up on its read end, so it has to stay open to
  // keep that descriptor quiet.
  const UniqueFd idleReadEnd(pipeFds[0]), idleWriteEnd(pipeFds[1]);
  // A negative descriptor is left out; any of the others ends the wait.
  const WaitFd fds[] = {{idleReadEnd.get()}, {-1}, {readEnd.get()}};
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  Notification n;
  EXPECT_EQ(waitForEvents(soon(), std::span<const Notification>(&n, 1), fds),
            WaitResult::kTimedOut);

  auto waited = std::async(std::launch::async, [&] {
    return waitForEvents(std::chrono::steady_clock::time_point::max(),
                         std::span<const Notification>(&n, 1), fds);
  });
  ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
  EXPECT_EQ(waited.get(), WaitResult::kFdReady);

  // The byte is never read, so readEnd is still ready here and the result shows which event takes
  // precedence.
  n.close();
  EXPECT_EQ(waitForEvents(soon(), std::span<const Notification>(&n, 1), fds),
            WaitResult::kNotified);
  Notification open;
  const WaitFd none[] = {{-1}};
  waited = std::async(std::launch::async, [&] {
    return waitForEvents(std::chrono::steady_clock::time_point::max(),
                         std::span<const Notification>(&open, 1), none);
  });
  open.close();
  EXPECT_EQ(waited.get(), WaitResult::kNotified);
}

TEST(WaitForEventsTest, ADescriptorWatchedForRoomToWriteEndsTheWaitOnlyWhenAskedFor) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  // An empty pipe has room to write from the start, yet without writable the wait runs to its
  // deadline. readEnd has to stay open, since closing it would raise an error on the write end.
  const WaitFd forData[] = {{writeEnd.get()}};
  EXPECT_EQ(waitForEvents(soon(), {}, forData), WaitResult::kTimedOut);
  const WaitFd forRoom[] = {{.fd = writeEnd.get(), .writable = true}};
  EXPECT_EQ(waitForEvents(kForever, {}, forRoom), WaitResult::kFdReady);
}

}  // namespace
}  // namespace ombrelyte
