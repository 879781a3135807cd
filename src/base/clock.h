#pragma once

#include <chrono>
#include <initializer_list>
#include <span>

#include "base/context.h"
#include "base/notification.h"
#include "base/time.h"
#include "base/wait.h"

namespace ombrelyte {

using SteadyTime = std::chrono::steady_clock::time_point;

// The one way the program reads the clocks and waits, so tests can record waits and set the
// time instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock now, with the local zone's current offset.
  virtual ZonedTime nowLocal() const = 0;
  // The wall clock now, in UTC.
  virtual ZonedTime nowUtc() const = 0;
  // The monotonic clock now: the measure of every wait, unmoved by changes of the wall clock.
  virtual SteadyTime steadyNow() const = 0;

  // The monotonic time the nominal minutes after now (sooner in test builds, whose minutes
  // are short), or SteadyTime::max() when that lies beyond the clock's range.
  virtual SteadyTime deadlineAfter(std::chrono::minutes minutes) const = 0;

  // Waits until the monotonic deadline, or less when the context is cancelled or one of the
  // notifications is closed (kNotified), or when one of the descriptors has what it is watched
  // for (kFdReady, see WaitFd).
  virtual WaitResult waitUntil(SteadyTime deadline, const Context& ctx,
                               std::initializer_list<Notification> notifications,
                               std::span<const WaitFd> fds) const = 0;

  // Waits the nominal minutes, or less when the context is cancelled or one of the
  // notifications is closed; says which happened.
  WaitResult wait(std::chrono::minutes minutes, const Context& ctx,
                  std::initializer_list<Notification> notifications = {}) const {
    return waitUntil(deadlineAfter(minutes), ctx, notifications, {});
  }

  // How long one nominal minute of a wait lasts (shorter in test builds).
  std::chrono::nanoseconds minute() const {
    return deadlineAfter(std::chrono::minutes(1)) - steadyNow();
  }
};

// The system clocks: no polling, no wake-ups of their own.
class RealClock final : public Clock {
 public:
  // secondsPerMinute: how many seconds one minute of a wait lasts (60, less in test builds).
  explicit RealClock(int secondsPerMinute = 60) : secondsPerMinute_(secondsPerMinute) {}

  ZonedTime nowLocal() const override;
  ZonedTime nowUtc() const override;
  SteadyTime steadyNow() const override;
  SteadyTime deadlineAfter(std::chrono::minutes minutes) const override;
  WaitResult waitUntil(SteadyTime deadline, const Context& ctx,
                       std::initializer_list<Notification> notifications,
                       std::span<const WaitFd> fds) const override;

 private:
  int secondsPerMinute_;
};

}  // namespace ombrelyte
