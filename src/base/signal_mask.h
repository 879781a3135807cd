#pragma once

#include <signal.h>

namespace ombrelyte {

// Blocks `signals` in the calling thread (and so in every thread it starts later) and keeps
// the mask that was in force before, which child processes get back.
void blockSignals(const sigset_t& signals);

// The signal mask as the process had it before blockSignals(); a child process gets it back
// before exec, so installers and systemctl react to signals normally.
const sigset_t& originalSignalMask();

}  // namespace ombrelyte
