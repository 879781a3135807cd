#pragma once

#include <chrono>
#include <span>

#include "base/notification.h"

namespace ombrelyte {

// What ended a wait.
enum class WaitResult { kTimedOut, kNotified, kReadable };

// Sleeps on the monotonic clock until `deadline` or until any of the notifications is closed,
// whichever comes first; no polling, no wake-ups of its own in between. time_point::max()
// waits for a notification only. With a descriptor (not negative), the wait also ends with
// kReadable once it has data to read (or an error to report); a closed notification wins
// when both are ready.
WaitResult waitForEvents(std::chrono::steady_clock::time_point deadline,
                         std::span<const Notification> notifications, int readableFd = -1);

// The time point `span` after `from`, or time_point::max() when that lies beyond the clock's
// range.
std::chrono::steady_clock::time_point saturatingAdd(std::chrono::steady_clock::time_point from,
                                                    std::chrono::steady_clock::duration span);

}  // namespace ombrelyte
