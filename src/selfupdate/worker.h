#pragma once

#include <string>

#include "base/context.h"
#include "base/notification.h"
#include "selfupdate/install.h"

namespace ombrelyte::selfupdate {

struct WorkerOptions {
  // The running program's version, compared with the manifest's.
  std::string currentVersion;
  // "" when self-update is off.
  std::string manifestUrl;
  // For test builds only: how many seconds one minute of a wait lasts.
  int secondsPerMinute = 60;
  InstallTarget target;
};

// The self-update worker. Without a manifest URL it logs that self-update is off and returns.
// Otherwise it checks the manifest two minutes after its start and then twelve hours after
// the end of each check (both in the build's minute); when a newer version is published it
// installs it, closes `updateInstalled` and returns.
//
// Contract: returns silently as soon as the context is cancelled during a wait; a
// cancellation during a check aborts its request, and the next wait ends the worker. Closes
// `updateInstalled` at most once, only after a successful installation, and runs no check
// after it. Failures are logged and retried at the next check; they never end the worker.
void autoUpdateLoop(Context ctx, Notification updateInstalled, const WorkerOptions& options);

// Starts autoUpdateLoop on a thread of its own and returns at once; the thread is not joined
// (the process may end while it waits).
void startAutoUpdate(Context ctx, Notification updateInstalled, WorkerOptions options);

}  // namespace ombrelyte::selfupdate
