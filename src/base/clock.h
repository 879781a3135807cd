#pragma once

#include <chrono>
#include <initializer_list>

#include "base/context.h"
#include "base/notification.h"
#include "base/time.h"

namespace ombrelyte {

// The one way the program reads the wall clock and waits, so tests can record waits and set
// the time instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock now, with the local zone's current offset.
  virtual ZonedTime nowLocal() const = 0;
  // The wall clock now, in UTC.
  virtual ZonedTime nowUtc() const = 0;

  // Waits the nominal minutes, or less when the context is cancelled or one of the
  // notifications is closed; says which happened. Cancellation counts as kNotified.
  virtual WaitResult wait(std::chrono::minutes minutes, const Context& ctx,
                          std::initializer_list<Notification> notifications = {}) const = 0;
};

// The system clock, and waits on the monotonic clock: no polling, no wake-ups of their own.
class RealClock final : public Clock {
 public:
  // secondsPerMinute: how many seconds one minute of a wait lasts (60, less in test builds).
  explicit RealClock(int secondsPerMinute = 60) : secondsPerMinute_(secondsPerMinute) {}

  ZonedTime nowLocal() const override;
  ZonedTime nowUtc() const override;
  // A wait whose end lies beyond the monotonic clock's range waits for an event only.
  WaitResult wait(std::chrono::minutes minutes, const Context& ctx,
                  std::initializer_list<Notification> notifications = {}) const override;

 private:
  int secondsPerMinute_;
};

}  // namespace ombrelyte
