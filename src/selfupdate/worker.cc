#include "selfupdate/worker.h"

#include <thread>

#include "base/duration.h"
#include "base/text.h"
#include "selfupdate/version.h"

namespace ombrelyte::selfupdate {

void runWorker(const Context& ctx, Notification updateInstalled, const WorkerOptions& options) {
  const std::string& version = options.currentVersion;
  const Log& log = options.log;
  if (!options.releases) {
    log.info(
        "Self-Update deaktiviert: kein bekannter Installationsweg "
        "(/usr/lib/ombrelyte/install-source fehlt oder die Architektur hat kein Release).");
    return;
  }
  const Clock& clock = *options.clock;
  if (clock.wait(kFirstCheck, ctx) == WaitResult::kNotified) return;

  log.info("App-Update-Worker gestartet (aktuelle Version " + version + ", Prüfintervall " +
           durationText(kCheckInterval) + ", Manifest " + options.releases->manifestUrl + ").");
  for (;;) {
    const auto manifest = options.releases->feed->latest(ctx);
    if (manifest && isNewerVersion(version, manifest->version)) {
      log.info("Neue Version " + escapeControl(manifest->version) + " verfügbar (aktuell " +
               version + ").");
      if (options.installer->install(ctx, *manifest)) {
        updateInstalled.close();
        return;
      }
    }
    if (clock.wait(kCheckInterval, ctx) == WaitResult::kNotified) return;
  }
}

std::thread startWorker(Context ctx, Notification updateInstalled, WorkerOptions options) {
  return std::thread([ctx = std::move(ctx), updateInstalled = std::move(updateInstalled),
                      options = std::move(options)]() mutable {
    if (options.installer) options.installer->removeLeftovers(ctx);
    runWorker(ctx, std::move(updateInstalled), options);
  });
}

}  // namespace ombrelyte::selfupdate
