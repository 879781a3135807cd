#pragma once

#include "base/notification.h"

namespace ombrelyte {

// The cancellable context that long-running work receives. Cancelling it ends every wait
// and aborts every HTTP transfer bound to it within milliseconds. Copies share the state.
class Context {
 public:
  // A context that is never cancelled (commands and tests that need none).
  static Context background() { return Context(); }

  bool cancelled() const { return done_.isClosed(); }
  // Closed when the context is cancelled; for waits that combine it with other events.
  const Notification& done() const { return done_; }

 private:
  friend class CancelSource;
  Context() = default;
  Notification done_;
};

// Owns the right to cancel one context.
class CancelSource {
 public:
  Context context() const { return ctx_; }
  void cancel() { ctx_.done_.close(); }

 private:
  Context ctx_;
};

}  // namespace ombrelyte
