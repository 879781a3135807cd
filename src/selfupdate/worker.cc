#include "selfupdate/worker.h"

#include <thread>

#include "base/duration.h"
#include "base/text.h"
#include "selfupdate/version.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::int64_t kFirstCheckMinutes = 2;
constexpr std::int64_t kCheckIntervalMinutes = 12 * 60;

// True when the wait ran its full length, false when the context was cancelled first.
bool waitOrCancelled(const Context& ctx, std::int64_t minutes, int secondsPerMinute) {
  return waitFor(std::chrono::seconds(minutes * secondsPerMinute), {ctx.done()}) ==
         WaitResult::kTimedOut;
}

}  // namespace

void autoUpdateLoop(Context ctx, Notification updateInstalled, const WorkerOptions& options) {
  const InstallTarget& target = options.target;
  const std::string& manifestUrl = options.manifestUrl;
  const std::string& version = options.currentVersion;
  const Log& log = target.log;
  if (manifestUrl.empty()) {
    log.info(
        "Self-Update deaktiviert: kein bekannter Installationsweg "
        "(/usr/lib/ombrelyte/install-source fehlt oder die Architektur hat kein Release).");
    return;
  }
  if (!waitOrCancelled(ctx, kFirstCheckMinutes, options.secondsPerMinute)) return;

  ManifestSource source(manifestUrl, log, target.userAgent);
  log.info("App-Update-Worker gestartet (aktuelle Version " + version + ", Prüfintervall " +
           durationText(std::chrono::minutes(kCheckIntervalMinutes)) + ", Manifest " + manifestUrl +
           ").");
  for (;;) {
    const auto manifest = source.latest(ctx);
    if (manifest && isNewerVersion(version, manifest->version)) {
      log.info("Neue Version " + escapeControl(manifest->version) + " verfügbar (aktuell " +
               version + ").");
      if (installUpdate(ctx, *manifest, target)) {
        updateInstalled.close();
        return;
      }
    }
    if (!waitOrCancelled(ctx, kCheckIntervalMinutes, options.secondsPerMinute)) return;
  }
}

void startAutoUpdate(Context ctx, Notification updateInstalled, WorkerOptions options) {
  std::thread([ctx = std::move(ctx), updateInstalled = std::move(updateInstalled),
               options = std::move(options)]() mutable {
    autoUpdateLoop(std::move(ctx), std::move(updateInstalled), options);
  }).detach();
}

}  // namespace ombrelyte::selfupdate
