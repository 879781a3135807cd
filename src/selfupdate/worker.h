#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/notification.h"
#include "selfupdate/install.h"
#include "selfupdate/manifest.h"

namespace ombrelyte::selfupdate {

// Where the worker learns of new releases.
struct ReleaseWatch {
  // The address the feed reads, for the start line.
  std::string manifestUrl;
  // Asked at every check.
  std::shared_ptr<ReleaseFeed> feed;
};

struct WorkerOptions {
  // The running program's version, compared with the manifest's.
  std::string currentVersion;
  // Nothing when self-update is off.
  std::optional<ReleaseWatch> releases;
  // The worker's own INFO lines.
  Log log;
  // Both waits.
  std::shared_ptr<const Clock> clock;
  // Given every newer release.
  std::shared_ptr<Installer> installer;
};

// When the worker checks: this long after its start, then this long after each check.
inline constexpr std::chrono::minutes kFirstCheck{2};
inline constexpr std::chrono::minutes kCheckInterval{12 * 60};

// The self-update worker. Without releases to watch it logs that self-update is off and returns.
// Otherwise it checks the feed two minutes after its start and then twelve hours after the
// end of each check (in the clock's minute); when a newer version is published it installs
// it, closes `updateInstalled` and returns.
//
// Contract: returns silently as soon as the context is cancelled during a wait; a
// cancellation during a check aborts its request, and the next wait ends the worker. Closes
// `updateInstalled` at most once, only after a successful installation, and runs no check
// after it. Failures are logged and retried at the next check; they never end the worker.
void runWorker(const Context& ctx, Notification updateInstalled, const WorkerOptions& options);

// Starts a thread that first has the installer remove what earlier runs left behind (see
// Installer::removeLeftovers) and then runs runWorker; returns at once. Every step of the
// worker, that removal included, ends within milliseconds of the context's cancellation (a
// running dpkg or rpm is left to finish on its own; leftovers not yet removed wait for the
// next start), so joining the thread after it never holds up a stop, and a stop never leaves
// a half-done step behind. The caller joins the thread.
std::thread startWorker(Context ctx, Notification updateInstalled, WorkerOptions options);

}  // namespace ombrelyte::selfupdate
