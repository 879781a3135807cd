#pragma once

#include <signal.h>

#include "base/context.h"

namespace ombrelyte::cli {

// The program's cancellable context for `run` and `once`: the first SIGTERM or SIGINT
// cancels it; later ones are swallowed, so an orderly shutdown is never cut short. Must be
// called before any other thread starts, since the signals are blocked process-wide and a
// watcher thread takes them; children started later get the original mask back.
Context signalContext();

}  // namespace ombrelyte::cli
