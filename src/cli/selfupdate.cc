/*
 * Runs the self-update worker as a plain loop of wait, check and install on a detached thread.
 * Cancellation is noticed in the waits, and a successful installation ends the loop after closing
 * the notification that tells the rest of the process.
 */
#include "cli/selfupdate.h"

#include <thread>

#include "core/appupdate_version.h"
#include "core/duration.h"
#include "core/settings.h"
#include "core/text.h"

namespace ombrelyte::cli {
namespace {

constexpr std::int64_t kFirstCheckMinutes = 2;
constexpr std::int64_t kCheckIntervalMinutes = 12 * 60;

// True when the wait ran its full length, false when the context was cancelled first.
bool waitOrCancelled(const Context& ctx, std::int64_t minutes) {
  return waitFor(scaledMinutes(minutes), {ctx.done()}) == WaitResult::TimedOut;
}

}  // namespace

void autoUpdateLoop(Context ctx, Notification updateInstalled, const std::string& manifestURL,
                    const InstallTarget& target) {
  const Log& log = target.log;
  if (manifestURL.empty()) {
    log.Info(
        "Self-Update deaktiviert: kein bekannter Installationsweg "
        "(/usr/lib/ombrelyte/install-source fehlt oder die Architektur hat kein Release).");
    return;
  }
  if (!waitOrCancelled(ctx, kFirstCheckMinutes)) return;

  ManifestSource source = NewManifestSource(manifestURL, log);
  log.Info("App-Update-Worker gestartet (aktuelle Version " + std::string(Version) +
           ", Prüfintervall " + durationText(std::chrono::minutes(kCheckIntervalMinutes)) +
           ", Manifest " + manifestURL + ").");
  for (;;) {
    const auto manifest = source.Latest(ctx);
    // A failed check leaves no manifest and a failed installation returns false; both fall through
    // to the next long wait, so the same version is tried again after it.
    if (manifest && IsNewerVersion(Version, manifest->Version)) {
      log.Info("Neue Version " + escapeControl(manifest->Version) + " verfügbar (aktuell " +
               std::string(Version) + ").");
      if (installUpdate(ctx, *manifest, target)) {
        updateInstalled.close();
        return;
      }
    }
    if (!waitOrCancelled(ctx, kCheckIntervalMinutes)) return;
  }
}

void autoUpdateLoop(Context ctx, Notification updateInstalled) {
  // The loop takes the URL and the target by reference. Both temporaries live until this call
  // returns, which covers the worker's whole run.
  autoUpdateLoop(std::move(ctx), std::move(updateInstalled), UpdateManifestURL(),
                 thisInstallation());
}

void startAutoUpdate(Context ctx, Notification updateInstalled) {
  // The context and the notification are moved into the thread, since it outlives this call.
  std::thread([ctx = std::move(ctx), updateInstalled = std::move(updateInstalled)]() mutable {
    autoUpdateLoop(std::move(ctx), std::move(updateInstalled));
  }).detach();
}

}  // namespace ombrelyte::cli
