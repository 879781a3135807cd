#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace ombrelyte::test {

// A clock whose waits return at once. Each wait is recorded with its nominal minutes, moves
// the clock's time on by them and runs onWait, where a test cancels or closes what would have
// happened meanwhile. A wait whose events are already closed returns at once, unrecorded, as
// the real one does.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(ZonedTime start = {.utc = SysNanos(std::chrono::hours(24 * 20000)),
                                        .offsetSeconds = 3600})
      : now_(start) {}

  ZonedTime nowLocal() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  ZonedTime nowUtc() const override {
    std::lock_guard lock(mu_);
    return ZonedTime{.utc = now_.utc, .offsetSeconds = 0};
  }

  WaitResult wait(std::chrono::minutes minutes, const Context& ctx,
                  std::initializer_list<Notification> notifications = {}) const override {
    const auto anyClosed = [&] {
      if (ctx.cancelled()) return true;
      for (const auto& n : notifications) {
        if (n.isClosed()) return true;
      }
      return false;
    };
    if (anyClosed()) return WaitResult::kNotified;
    std::size_t count;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(minutes);
      // The longest waits reach past the clock's range; the time then stops at its end.
      const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(minutes);
      const auto room = SysNanos::max() - now_.utc;
      now_.utc = step > room ? SysNanos::max() : now_.utc + step;
      count = waits_.size();
    }
    if (onWait) onWait(count);
    return anyClosed() ? WaitResult::kNotified : WaitResult::kTimedOut;
  }

  std::vector<std::chrono::minutes> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // Runs after each recorded wait with the number of waits so far.
  std::function<void(std::size_t count)> onWait;

 private:
  mutable std::mutex mu_;
  mutable ZonedTime now_;
  mutable std::vector<std::chrono::minutes> waits_;
};

}  // namespace ombrelyte::test
