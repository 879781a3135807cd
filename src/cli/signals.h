#pragma once

#include <signal.h>

#include "core/context.h"

namespace ombrelyte::cli {

// The program's cancellable context for `run` and `once`: the first SIGTERM or SIGINT
// cancels it; later ones are swallowed, so an orderly shutdown is never cut short. Must be
// called before any other thread starts, since the signals are blocked process-wide and a
// watcher thread takes them; children started later must unblock them (see
// originalSignalMask).
Context signalContext();

// The signal mask as the process had it before signalContext(); a child process gets it back
// before exec, so installers react to signals normally.
const sigset_t& originalSignalMask();

}  // namespace ombrelyte::cli
