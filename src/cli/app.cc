#include "cli/app.h"

#include <optional>
#include <random>
#include <string>

#include "selfupdate/install.h"
#include "selfupdate/install_source.h"
#include "selfupdate/manifest.h"
#include "selfupdate/worker.h"

namespace ombrelyte::cli {
namespace {

selfupdate::WorkerOptions workerOptions(const BuildSettings& settings, const Log& log,
                                        const std::shared_ptr<const Clock>& clock) {
  const std::string marker(settings.installSourceFile);
  const std::optional<std::string> manifestUrl =
      selfupdate::updateManifestUrlFrom(marker, settings.downloadSiteBaseUrl);
  return selfupdate::WorkerOptions{
      .currentVersion = std::string(settings.version),
      .manifestUrl = manifestUrl,
      .log = log,
      .clock = clock,
      .feed = manifestUrl ? std::make_shared<selfupdate::ManifestSource>(*manifestUrl, log,
                                                                         settings.userAgent())
                          : nullptr,
      .installer = std::make_shared<selfupdate::PackageInstaller>(
          selfupdate::InstallTarget{.log = log,
                                    .markerPath = marker,
                                    .executablePath = "/proc/self/exe",
                                    .userAgent = settings.userAgent()}),
  };
}

}  // namespace

App realApp(const BuildSettings& settings, Locations locations, Log log) {
  const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>(settings.secondsPerMinute);
  const CycleSettings cycle{.ipStateFile = locations.ipStateFile(),
                            .updateServiceBaseUrl = std::string(settings.updateServiceBaseUrl),
                            .userAgent = settings.userAgent(),
                            .clock = clock};
  return App{
      .settings = settings,
      .locations = std::move(locations),
      .log = log,
      .buildCycle = [cycle,
                     log](const Config& config) { return buildCycleObjects(config, cycle, log); },
      .systemctl = runSystemctl,
      // The marker is read when the daemon starts the worker, not by every command.
      .startSelfUpdate =
          [settings, log, clock](Context ctx, Notification updateInstalled) {
            return selfupdate::startAutoUpdate(std::move(ctx), std::move(updateInstalled),
                                               workerOptions(settings, log, clock));
          },
      .watchNetwork =
          [](const Config& config) { return watchNetwork(config.enableIpv4, config.enableIpv6); },
      .clock = clock,
      .random =
          seededUniform((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
  };
}

}  // namespace ombrelyte::cli
