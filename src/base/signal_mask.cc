/*
 * Keeps the mask that blockSignals() replaced; a second call would overwrite it with one already
 * blocking those signals.
 */
#include "base/signal_mask.h"

#include <pthread.h>

namespace ombrelyte {
namespace {

sigset_t originalMask = [] {
  sigset_t set;
  sigemptyset(&set);
  return set;
}();

}  // namespace

void blockSignals(const sigset_t& signals) { pthread_sigmask(SIG_BLOCK, &signals, &originalMask); }

const sigset_t& originalSignalMask() { return originalMask; }

}  // namespace ombrelyte
