#pragma once

#include <string>

#include "cli/selfupdate_install.h"
#include "core/context.h"
#include "core/notification.h"

namespace ombrelyte::cli {

// The self-update worker. Without a manifest URL it logs that self-update is off and returns.
// Otherwise it checks the manifest two minutes after its start and then twelve hours after
// the end of each check (both in the build's minute); when a newer version is published it
// installs it, closes `updateInstalled` and returns.
//
// Contract: returns silently as soon as the context is cancelled during a wait; a
// cancellation during a check aborts its request, and the next wait ends the worker. Closes
// `updateInstalled` at most once, only after a successful installation, and runs no check
// after it. Failures are logged and retried at the next check; they never end the worker.
void autoUpdateLoop(Context ctx, Notification updateInstalled, const std::string& manifestURL,
                    const InstallTarget& target);

// The worker for this installation (manifest URL from the marker file, the running program).
void autoUpdateLoop(Context ctx, Notification updateInstalled);

// Starts autoUpdateLoop for this installation on a thread of its own and returns at once;
// the thread is not joined (the process may end while it waits).
void startAutoUpdate(Context ctx, Notification updateInstalled);

}  // namespace ombrelyte::cli
