#include "base/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/fd.h"

namespace ombrelyte {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Closing any of the notifications calls `onClose` (on the closing thread) until the returned
// subscriptions go.
std::vector<Notification::Subscription> subscribeAll(std::span<const Notification> notifications,
                                                     const std::function<void()>& onClose) {
  std::vector<Notification::Subscription> subs;
  subs.reserve(notifications.size());
  for (const auto& n : notifications) subs.push_back(n.subscribe(onClose));
  return subs;
}

WaitResult waitOnCondition(SteadyTime deadline, std::span<const Notification> notifications) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool notified = false;
  } waiter;
  auto subs = subscribeAll(notifications, [&waiter] {
    std::lock_guard lock(waiter.mu);
    waiter.notified = true;
    waiter.cv.notify_all();
  });
  bool notified;
  {
    std::unique_lock lock(waiter.mu);
    if (deadline == SteadyTime::max()) {
      waiter.cv.wait(lock, [&] { return waiter.notified; });
    } else {
      waiter.cv.wait_until(lock, deadline, [&] { return waiter.notified; });
    }
    notified = waiter.notified;
  }
  // The lock is released before the subscriptions go, so a callback running on another
  // thread can finish.
  subs.clear();
  return notified ? WaitResult::kNotified : WaitResult::kTimedOut;
}

// The notifications reach the poll through an eventfd that their callbacks write to.
WaitResult waitOnPoll(SteadyTime deadline, std::span<const Notification> notifications,
                      std::span<const WaitFd> watched) {
  const UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without an eventfd (no descriptors or memory left) the descriptors go unwatched for
  // this one wait; the notifications and the deadline still end it.
  if (!wake.valid()) return waitOnCondition(deadline, notifications);
  const int wakeFd = wake.get();
  auto subs = subscribeAll(notifications, [wakeFd] {
    const std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  });
  std::vector<pollfd> fds{{.fd = wakeFd, .events = POLLIN, .revents = 0}};
  // poll skips negative descriptors.
  for (const WaitFd& w : watched) {
    const short events = static_cast<short>(POLLIN | (w.writable ? POLLOUT : 0));
    fds.push_back({.fd = w.fd, .events = events, .revents = 0});
  }
  for (;;) {
    timespec timeout{};
    const timespec* timeoutPtr = nullptr;
    if (deadline != SteadyTime::max()) {
      const auto left =
          std::max(deadline - std::chrono::steady_clock::now(), SteadyTime::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
      timeoutPtr = &timeout;
    }
    const int ready = ppoll(fds.data(), fds.size(), timeoutPtr, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return WaitResult::kNotified;
    if (std::any_of(fds.begin() + 1, fds.end(), [](const pollfd& p) { return p.revents != 0; })) {
      return WaitResult::kFdReady;
    }
    // ppoll can only fail here for want of kernel memory; going on would spin.
    if (ready < 0) return waitOnCondition(deadline, notifications);
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimedOut;
  }
}

}  // namespace

SteadyTime saturatingAdd(SteadyTime from, SteadyTime::duration span) {
  if (span > SteadyTime::max() - from) return SteadyTime::max();
  return from + span;
}

WaitResult waitForEvents(SteadyTime deadline, std::span<const Notification> notifications,
                         std::span<const WaitFd> fds) {
  if (std::all_of(fds.begin(), fds.end(), [](const WaitFd& w) { return w.fd < 0; })) {
    return waitOnCondition(deadline, notifications);
  }
  return waitOnPoll(deadline, notifications, fds);
}

}  // namespace ombrelyte
