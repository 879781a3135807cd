#include "cli/signals.h"

#include <pthread.h>

#include <thread>

#include "base/signal_mask.h"

namespace ombrelyte::cli {

Context signalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  blockSignals(set);

  CancelSource source;
  // The signals stay blocked for good: once the watcher has taken the first one, later
  // ones stay pending and never end the process.
  std::thread([source, set]() mutable {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    source.cancel();
  }).detach();
  return source.context();
}

}  // namespace ombrelyte::cli
