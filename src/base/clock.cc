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

WaitResult RealClock::wait(std::chrono::minutes minutes, const Context& ctx,
                           std::initializer_list<Notification> notifications) const {
  std::vector<Notification> events{ctx.done()};
  events.insert(events.end(), notifications.begin(), notifications.end());
  // Fits the nanoseconds for every interval the daemon accepts (about 292 years at 60 seconds
  // a minute); waitFor treats a deadline beyond the clock's range as "forever".
  const nanoseconds timeout = std::chrono::seconds(minutes.count() * secondsPerMinute_);
  return waitFor(timeout, events);
}

}  // namespace ombrelyte
