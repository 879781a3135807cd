/*
 * Notifications and their subscriptions share one NotificationState through a shared_ptr, so the
 * mutex outlives whichever goes first; close() sets the flag and drains the callback table, and a
 * subscription's destructor takes its entry out by id.
 */
#include "base/notification.h"

#include <map>
#include <mutex>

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
    // Unlocked first, as the mutex is not recursive: this callback may call isClosed(), which
    // would deadlock in a callback run by close().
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
    // Unregisters the previous callback when it leaves scope.
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Notification::Subscription::~Subscription() {
  // Null after a move, or when subscribe() found the notification closed.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
}

}  // namespace ombrelyte
