#include "cli/signals.h"

#include <pthread.h>

#include <thread>

namespace ombrelyte::cli {
namespace {

sigset_t originalMask = [] {
  sigset_t set;
  sigemptyset(&set);
  return set;
}();

}  // namespace

Context signalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &originalMask);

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

const sigset_t& originalSignalMask() { return originalMask; }

}  // namespace ombrelyte::cli
