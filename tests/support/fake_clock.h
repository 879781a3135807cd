#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace ombrelyte::test {

// A clock whose waits return at once. Each wait is recorded with its span, moves both clocks
// on to its deadline and runs onWait, where a test cancels, closes or writes what would have
// happened meanwhile. A wait whose events are already there returns at once, unrecorded, as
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
  SteadyTime steadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  SteadyTime deadlineAfter(std::chrono::minutes minutes) const override {
    return saturatingAdd(steadyNow(), minutes);
  }

  WaitResult waitUntil(SteadyTime deadline, const Context& ctx,
                       std::initializer_list<Notification> notifications,
                       std::span<const WaitFd> fds) const override {
    const auto ready = [&] {
      if (ctx.cancelled()) return WaitResult::kNotified;
      for (const auto& n : notifications) {
        if (n.isClosed()) return WaitResult::kNotified;
      }
      for (const WaitFd& w : fds) {
        pollfd p{.fd = w.fd,
                 .events = static_cast<short>(POLLIN | (w.writable ? POLLOUT : 0)),
                 .revents = 0};
        if (w.fd >= 0 && poll(&p, 1, 0) > 0) return WaitResult::kFdReady;
      }
      return WaitResult::kTimedOut;
    };
    if (const WaitResult now = ready(); now != WaitResult::kTimedOut) return now;
    std::size_t count;
    {
      std::lock_guard lock(mu_);
      const auto span = deadline - steady_;
      spans_.push_back(span);
      steady_ = deadline;
      // The longest waits reach past the clock's range; the time then stops at its end.
      const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(span);
      const auto room = SysNanos::max() - now_.utc;
      now_.utc = step > room ? SysNanos::max() : now_.utc + step;
      count = spans_.size();
    }
    if (onWait) onWait(count);
    return ready();
  }

  // The recorded waits, in whole minutes.
  std::vector<std::chrono::minutes> waits() const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::minutes> minutes;
    for (const auto span : spans_) {
      minutes.push_back(std::chrono::duration_cast<std::chrono::minutes>(span));
    }
    return minutes;
  }
  // The recorded waits as they were asked for.
  std::vector<SteadyTime::duration> spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }

  // Runs after each recorded wait with the number of waits so far.
  std::function<void(std::size_t count)> onWait;

 private:
  mutable std::mutex mu_;
  mutable ZonedTime now_;
  // From the epoch, so that even the longest interval the daemon accepts fits.
  mutable SteadyTime steady_{};
  mutable std::vector<SteadyTime::duration> spans_;
};

}  // namespace ombrelyte::test
