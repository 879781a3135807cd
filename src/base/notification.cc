#include "base/notification.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace ombrelyte {

struct NotificationState {
  std::mutex mu;
  bool closed = false;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

Notification::Notification() : state_(std::make_shared<NotificationState>()) {}

void Notification::close() {
  // Callbacks run under the lock, so that unsubscribing waits for a running callback.
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  for (auto& [id, callback] : state_->callbacks) callback();
  state_->callbacks.clear();
}

bool Notification::isClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

Notification::Subscription Notification::subscribe(std::function<void()> callback) const {
  std::unique_lock lock(state_->mu);
  if (state_->closed) {
    lock.unlock();
    callback();
    return {};
  }
  Subscription sub;
  sub.state_ = state_;
  sub.id_ = state_->nextId++;
  state_->callbacks.emplace(sub.id_, std::move(callback));
  return sub;
}

Notification::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Notification::Subscription& Notification::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Notification::Subscription::~Subscription() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
}

WaitResult waitFor(std::chrono::steady_clock::duration timeout,
                   std::span<const Notification> notifications) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool notified = false;
  } waiter;
  std::vector<Notification::Subscription> subs;
  subs.reserve(notifications.size());
  for (const auto& n : notifications) {
    subs.push_back(n.subscribe([&waiter] {
      std::lock_guard lock(waiter.mu);
      waiter.notified = true;
      waiter.cv.notify_all();
    }));
  }

  const auto now = std::chrono::steady_clock::now();
  const bool forever = timeout > std::chrono::steady_clock::time_point::max() - now;
  bool notified;
  {
    std::unique_lock lock(waiter.mu);
    if (forever) {
      waiter.cv.wait(lock, [&] { return waiter.notified; });
    } else {
      waiter.cv.wait_until(lock, now + timeout, [&] { return waiter.notified; });
    }
    notified = waiter.notified;
  }
  // The lock is released before the subscriptions go, so a callback running on another
  // thread can finish.
  subs.clear();
  return notified ? WaitResult::kNotified : WaitResult::kTimedOut;
}

}  // namespace ombrelyte
