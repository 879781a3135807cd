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
#include "selfupdate/release_state.h"

namespace ombrelyte::selfupdate {

// Where the worker learns of new releases.
struct ReleaseWatch {
  // The address the feed reads, for the start line.
  std::string manifestUrl;
  // Asked at every check.
  std::shared_ptr<ReleaseFeed> feed;
  // What a manifest must name to be installed here.
  InstallationFacts facts;
  // The last installed release, which no later manifest may go below.
  std::string installedReleaseFile;
  // Where each check's result is kept for the status report.
  std::string checkRecordFile;
};

struct WorkerOptions {
  // The running program's version, compared with the manifest's.
  std::string currentVersion;
  // Nothing when self-update is off.
  std::optional<ReleaseWatch> releases;
  // The install-source marker that was read, which the line saying that self-update is off
  // names.
  std::string markerPath;
  // Why the build's trusted keys leave self-update off (none built in, or one unreadable);
  // empty when there are keys. Checked before the install source.
  std::string keysProblem;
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

// The self-update worker. Without trusted keys or without releases to watch it logs that
// self-update is off and returns. Otherwise it checks the feed two minutes after its start and
// then twelve hours after the end of each check (in the clock's minute); when a signed manifest
// passes judgeRelease with a newer version it installs it, records the release as installed,
// closes `updateInstalled` and returns. Each check's result goes to the check record file.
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
