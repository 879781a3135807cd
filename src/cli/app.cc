#include "cli/app.h"

#include <chrono>
#include <string>

#include "selfupdate/install_source.h"
#include "selfupdate/worker.h"

namespace ombrelyte::cli {

App realApp(const BuildSettings& settings, Locations locations, Log log) {
  const CycleSettings cycle{.ipStateFile = locations.ipStateFile(),
                            .updateServiceBaseUrl = std::string(settings.updateServiceBaseUrl),
                            .userAgent = settings.userAgent()};
  const std::string marker(settings.installSourceFile);
  const selfupdate::WorkerOptions worker{
      .currentVersion = std::string(settings.version),
      .manifestUrl = selfupdate::updateManifestUrlFrom(marker, settings.downloadSiteBaseUrl),
      .secondsPerMinute = settings.secondsPerMinute,
      .target = {.log = log,
                 .markerPath = marker,
                 .executablePath = "/proc/self/exe",
                 .userAgent = settings.userAgent()},
  };
  return App{
      .settings = settings,
      .locations = std::move(locations),
      .log = log,
      .buildCycle = [cycle,
                     log](const Config& config) { return buildCycleObjects(config, cycle, log); },
      .systemctl = runSystemctl,
      .startSelfUpdate =
          [worker](Context ctx, Notification updateInstalled) {
            selfupdate::startAutoUpdate(std::move(ctx), std::move(updateInstalled), worker);
          },
      .wait =
          [secondsPerMinute = settings.secondsPerMinute](std::int64_t minutes, const Context& ctx,
                                                         const Notification& updateInstalled) {
            // Fits the clock's nanoseconds for every interval checkIntervalRange lets
            // through; a deadline beyond the clock's range means waiting for an event only.
            const std::chrono::nanoseconds timeout =
                std::chrono::seconds(minutes * secondsPerMinute);
            return waitFor(timeout, {ctx.done(), updateInstalled});
          },
  };
}

}  // namespace ombrelyte::cli
