#include "base/clock.h"

#include <vector>

namespace ombrelyte {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using std::chrono::time_point_cast;

ZonedTime RealClock::nowLocal() const {
  const SysNanos now = time_point_cast<nanoseconds>(system_clock::now());
  return ZonedTime{now, localOffsetAt(now)};
}

ZonedTime RealClock::nowUtc() const {
  return ZonedTime{time_point_cast<nanoseconds>(system_clock::now()), 0};
}

SteadyTime RealClock::steadyNow() const { return std::chrono::steady_clock::now(); }

SteadyTime RealClock::deadlineAfter(std::chrono::minutes minutes) const {
  // Fits the nanoseconds for every interval the daemon accepts (about 292 years at 60 seconds
  // a minute); only the addition to the current time may overflow.
  const nanoseconds span = std::chrono::seconds(minutes.count() * secondsPerMinute_);
  return saturatingAdd(steadyNow(), span);
}

WaitResult RealClock::waitUntil(SteadyTime deadline, const Context& ctx,
                                std::initializer_list<Notification> notifications,
                                std::span<const WaitFd> fds) const {
  std::vector<Notification> events{ctx.done()};
  events.insert(events.end(), notifications.begin(), notifications.end());
  return waitForEvents(deadline, events, fds);
}

}  // namespace ombrelyte
