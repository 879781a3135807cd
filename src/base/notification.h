#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ombrelyte {

// A one-shot signal that carries no data. Once closed it stays closed: every present and
// future wait on it is satisfied at once. Copies share the same state.
//
// Contract: close() may be called from any thread, any number of times; only the first call
// has an effect. Callbacks registered with subscribe() run exactly once, on the closing
// thread (or at once, on the subscribing thread, when it is already closed); they must be
// quick and must not call back into this object's subscribe().
class Notification {
 public:
  Notification();

  void close();
  bool isClosed() const;

  // RAII registration of a callback; destroying it unregisters the callback. After the
  // destructor returns, the callback is not running and will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Notification;
    std::shared_ptr<struct NotificationState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> callback) const;

 private:
  std::shared_ptr<struct NotificationState> state_;
};

}  // namespace ombrelyte
