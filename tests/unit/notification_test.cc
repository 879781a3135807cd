/*
 * Checks when a Notification runs a subscribed callback, on which thread, and what the end of a
 * subscription guarantees. Copies share one state, so the tests close a copy on another thread
 * while the subscription belongs to the original. Dropping the subscription object unsubscribes,
 * which is why each test keeps it in a variable.
 */
#include "base/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace ombrelyte {
namespace {

using namespace std::chrono_literals;

TEST(NotificationTest, CallbackSubscribedBeforeCloseRunsOnceOnTheClosingThread) {
  Notification n;
  int runs = 0;
  std::thread::id ranOn;
  const auto sub = n.subscribe([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);
  Notification copy = n;
  std::thread closer([copy]() mutable {
    copy.close();
    copy.close();
  });
  // Taken before join, after which get_id no longer names the thread.
  const std::thread::id closerId = closer.get_id();
  closer.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, closerId);
  EXPECT_TRUE(n.isClosed()) << "copies share the state";
  n.close();
  EXPECT_EQ(runs, 1);
}

TEST(NotificationTest, CallbackSubscribedAfterCloseRunsAtOnceOnTheSubscribingThread) {
  Notification n;
  n.close();
  int runs = 0;
  std::thread::id ranOn;
  {
    const auto sub = n.subscribe([&] {
      ++runs;
      ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  n.close();
  EXPECT_EQ(runs, 1);
}

TEST(NotificationTest, UnsubscribedCallbackNeverRuns) {
  Notification n;
  int runs = 0;
  {
    const auto sub = n.subscribe([&] { ++runs; });
  }
  n.close();
  EXPECT_EQ(runs, 0);
}

TEST(NotificationTest, UnsubscribeWhileAnotherThreadClosesWaitsForTheRunningCallback) {
  Notification n;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto sub = n.subscribe([&] {
    entered.set_value();
    // Gives the unsubscribing thread time to reach the destructor while this runs.
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread closer([n]() mutable { n.close(); });
  // Makes sure the callback is already running, so the unsubscribe below has something to wait
  // for.
  entered.get_future().wait();
  { auto gone = std::move(sub); }
  EXPECT_TRUE(finished) << "the destructor returned while the callback still ran";
  closer.join();
}

TEST(NotificationTest, CallbackRunsCompletelyOrNotAtAllAroundUnsubscribe) {
  // Many rounds, because either thread may win: the callback then ran once or not at all.
  for (int i = 0; i < 500; ++i) {
    Notification n;
    std::atomic<int> runs{0};
    auto sub = n.subscribe([&] { ++runs; });
    std::thread closer([n]() mutable { n.close(); });
    { auto gone = std::move(sub); }
    // Read after the subscription is gone; from here on the number must not change, whichever of 0
    // or 1 it is.
    const int atUnsubscribe = runs;
    closer.join();
    ASSERT_EQ(runs, atUnsubscribe) << "the callback ran after its subscription was gone";
    ASSERT_LE(runs, 1);
  }
}

}  // namespace
}  // namespace ombrelyte
