#pragma once

#include <chrono>
#include <span>

#include "base/notification.h"

namespace ombrelyte {

// What ended a wait.
enum class WaitResult { kTimedOut, kNotified, kFdReady };

// A descriptor a wait watches: for data to read, and with `writable` also for room to write (a
// connecting stream socket). Negative descriptors are left out.
struct WaitFd {
  int fd = -1;
  bool writable = false;
};

// Sleeps on the monotonic clock until `deadline` or until any of the notifications is closed,
// whichever comes first; no polling, no wake-ups of its own in between. time_point::max()
// waits for a notification only. The wait also ends with kFdReady once one of the
// descriptors has what it is watched for (or an error to report); a closed notification wins
// when both are ready.
WaitResult waitForEvents(std::chrono::steady_clock::time_point deadline,
                         std::span<const Notification> notifications,
                         std::span<const WaitFd> fds = {});

// The time point `span` after `from`, or time_point::max() when that lies beyond the clock's
// range.
std::chrono::steady_clock::time_point saturatingAdd(std::chrono::steady_clock::time_point from,
                                                    std::chrono::steady_clock::duration span);

}  // namespace ombrelyte
