/*
 * Runs the periodic update check on a thread of its own: fetch the manifest, judge it against the
 * installed release, install, record the outcome, wait. The loop carries no result in memory from
 * one round to the next; what must outlast a round or a restart is in the two state files. A
 * successful installation ends the loop. The waits, the feed and the installer are given the same
 * context, so one cancellation reaches them all.
 */
#include "selfupdate/worker.h"

#include <thread>

#include "base/duration.h"
#include "base/text.h"
#include "selfupdate/version.h"

namespace ombrelyte::selfupdate {

void runWorker(const Context& ctx, Notification updateInstalled, const WorkerOptions& options) {
  const std::string& version = options.currentVersion;
  const Log& log = options.log;
  if (!options.keysProblem.empty()) {
    log.info(
        "Self-Update deaktiviert: keine gültigen Schlüssel für signierte Release-Manifeste "
        "eingebaut (" +
        options.keysProblem + ").");
    return;
  }
  if (!options.releases) {
    log.info("Self-Update deaktiviert: kein bekannter Installationsweg (" + options.markerPath +
             " fehlt oder die Architektur hat kein Release).");
    return;
  }
  const Clock& clock = *options.clock;
  if (clock.wait(kFirstCheck, ctx) == WaitResult::kNotified) return;

  log.info("App-Update-Worker gestartet (aktuelle Version " + version + ", Prüfintervall " +
           durationText(kCheckInterval) + ", Manifest " + options.releases->manifestUrl + ").");
  const ReleaseWatch& releases = *options.releases;
  const InstalledReleaseFile installed(releases.installedReleaseFile);
  const CheckRecordFile record(releases.checkRecordFile);
  for (;;) {
    const auto manifest = releases.feed->latest(ctx);
    std::string result = manifest ? "" : manifest.error().message;
    if (manifest) {
      const ReleaseJudgement judgement =
          judgeRelease(*manifest, releases.facts, clock.nowUtc(), installed.load(), log);
      result = judgement.reason;
      if (judgement.verdict == ReleaseVerdict::kInstall) {
        log.info("Neue Version " + escapeControl(manifest->version) + " verfügbar (aktuell " +
                 version + ").");
        if (options.installer->install(ctx, *manifest)) {
          // What the next manifest may not go below; a lost write only weakens that guard.
          if (auto s = installed.save({.serial = *manifest->serial, .version = manifest->version});
              !s) {
            log.warn("Stand des installierten Release nicht speicherbar: " + s.error().message);
          }
          record.save({.checkedAt = clock.nowUtc(), .result = result + " installiert"});
          // Comes after both saves were attempted, so that whoever wakes on it does not act while
          // they are still under way.
          updateInstalled.close();
          return;
        }
        result += ", Installation fehlgeschlagen";
      }
    }
    // A check cut short by a stop says nothing about the release, so its error must not replace
    // the previous result.
    if (!ctx.cancelled()) record.save({.checkedAt = clock.nowUtc(), .result = result});
    if (clock.wait(kCheckInterval, ctx) == WaitResult::kNotified) return;
  }
}

std::thread startWorker(Context ctx, Notification updateInstalled, WorkerOptions options) {
  return std::thread([ctx = std::move(ctx), updateInstalled = std::move(updateInstalled),
                      options = std::move(options)]() mutable {
    // Runs on the new thread so that a slow removal does not hold up the caller, and before
    // runWorker, so that no installation of this worker is under way yet.
    if (options.installer) options.installer->removeLeftovers(ctx);
    runWorker(ctx, std::move(updateInstalled), options);
  });
}

}  // namespace ombrelyte::selfupdate
