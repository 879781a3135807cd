/*
 * Wires the program's working parts into an App, mostly as callbacks that build a part when they
 * are called: the update cycle, the self-update worker, the network watch, the announcement
 * listener and the DNS access. The callbacks capture what they need by value, and one clock is
 * shared by the App, its cycles and the worker. Self-update runs from startSelfUpdate(), which
 * decides whether this daemon looks for releases, through workerOptions() to
 * selfupdate::startWorker().
 */
#include "cli/app.h"

#include <optional>
#include <random>
#include <string>

#include "cli/update_duty.h"
#include "selfupdate/install.h"
#include "selfupdate/install_source.h"
#include "selfupdate/manifest.h"
#include "selfupdate/signature.h"
#include "selfupdate/worker.h"

namespace ombrelyte::cli {
namespace {

selfupdate::WorkerOptions workerOptions(const BuildSettings& settings, const Locations& locations,
                                        const Log& log, const std::shared_ptr<const Clock>& clock,
                                        const std::string& ownUnit) {
  const std::string marker(settings.installSourceFile);
  const selfupdate::SelfUpdatePlan plan =
      selfupdate::planSelfUpdate(marker, settings.downloadSiteBaseUrl);
  selfupdate::TrustedKeys trusted = selfupdate::trustedKeysFrom(settings.updatePublicKeys);
  std::optional<selfupdate::ReleaseWatch> releases;
  // Without a manifest URL or with a problem in the keys, `releases` stays empty. The keys are
  // moved out only in this branch; `trusted.problem` is left intact because the options below
  // still need it.
  if (plan.manifestUrl && trusted.problem.empty()) {
    releases = selfupdate::ReleaseWatch{
        .manifestUrl = *plan.manifestUrl,
        .feed = std::make_shared<selfupdate::ManifestSource>(
            *plan.manifestUrl, std::move(trusted.keys), log, settings.userAgent()),
        .facts = {.source = std::string(selfupdate::installSourceName(plan.source)),
                  .arch = selfupdate::packageArch(plan.source),
                  .currentVersion = std::string(settings.version)},
        .installedReleaseFile = locations.installedReleaseFile(),
        .checkRecordFile = locations.updateCheckFile(),
    };
  }
  // Built even when there is nothing to watch; `keysProblem` then travels next to the empty
  // `releases`. The package installer is wrapped by restartingSiblings(), which gets this daemon's
  // own unit name and the systemctl runner.
  return selfupdate::WorkerOptions{
      .currentVersion = std::string(settings.version),
      .releases = std::move(releases),
      .markerPath = marker,
      .keysProblem = trusted.problem,
      .log = log,
      .clock = clock,
      .installer =
          restartingSiblings(std::make_shared<selfupdate::PackageInstaller>(
                                 selfupdate::InstallTarget{.log = log,
                                                           .markerPath = marker,
                                                           .executablePath = "/proc/self/exe",
                                                           .userAgent = settings.userAgent()}),
                             marker, ownUnit, runSystemctl, log),
  };
}

// Discovery and the update request over HTTPS, the cache in its file.
std::unique_ptr<UpdateCycle> realCycle(const Config& config, const BuildSettings& settings,
                                       const std::string& cacheFile, const Log& log,
                                       std::shared_ptr<const Clock> clock) {
  const std::string userAgent = settings.userAgent();
  // Only the next cycle of the shortest interval comes soon enough to reuse a connection; it
  // is judged in nominal minutes, so test builds keep the connections that releases keep.
  const bool keep = std::chrono::minutes(config.updateIntervalMinutes) < net::kConnectionReuseAge;
  // Discovery URLs left out of the config become empty lists. Discovery and update client get the
  // same `keep`, so the choice about reusing connections is made once for both.
  return std::make_unique<UpdateCycle>(
      CycleParts{
          .discovery = std::make_unique<HttpAddressDiscovery>(
              config.ipv4DiscoveryUrls.value_or(std::vector<std::string>{}),
              config.ipv6DiscoveryUrls.value_or(std::vector<std::string>{}), log, userAgent,
              HttpAddressDiscovery::kTimeout, keep),
          .client = std::make_unique<HttpUpdateClient>(config.hostname, config.apiKey, log,
                                                       std::string(settings.updateServiceBaseUrl),
                                                       userAgent, HttpUpdateClient::kTimeout, keep),
          .cacheFile = cacheFile,
          .clock = std::move(clock),
      },
      config, log);
}

// The worker of the daemon that looks for releases; a line saying who does in every other.
std::thread startSelfUpdate(const BuildSettings& settings, const Log& log,
                            const std::shared_ptr<const Clock>& clock, const Target& target,
                            Context ctx, Notification updateInstalled) {
  // Asked only by an instance's daemon: the plain service's checks whatever the others do.
  if (!target.instance.empty()) {
    // Picked from the full list of instances, not from this one alone; an instance goes on only if
    // the answer is its own name.
    const std::string checker = releaseChecker(target.base.instances(), runSystemctl);
    if (checker != target.instance) {
      log.info("Self-Update übernimmt " + serviceUnitOf(checker) +
               " für alle Dienste dieses Rechners; diese Instanz prüft nicht selbst.");
      // A default-constructed thread is not joinable, so the caller must test joinable() before it
      // joins.
      return {};
    }
  }
  // For the plain service `target.instance` is empty, and the unit name is derived from that empty
  // name.
  return selfupdate::startWorker(
      std::move(ctx), std::move(updateInstalled),
      workerOptions(settings, target.locations, log, clock, serviceUnitOf(target.instance)));
}

}  // namespace

App realApp(const BuildSettings& settings, Target target, Log log) {
  // Takes the build's length of a minute, so parts that share this clock agree on how long a
  // nominal minute lasts.
  const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>(settings.secondsPerMinute);
  const std::string cacheFile = target.locations.addressCacheFile();
  // `target` is copied from rather than moved, because the self-update callback further down still
  // captures it whole. With an empty resolvConf, `openAuthoritativeDns` is an empty std::function,
  // which has to be tested before a call. The random seed joins two draws into 64 bits; the first
  // is widened before the shift, since shifting a 32-bit value by 32 would be undefined.
  return App{
      .settings = settings,
      .locations = target.locations,
      .instance = target.instance,
      .log = log,
      .buildCycle =
          [settings, cacheFile, log, clock](const Config& config) {
            // Each call builds a new cycle from the config it is given, while the cache file and
            // the clock stay the same from one cycle to the next.
            return realCycle(config, settings, cacheFile, log, clock);
          },
      .systemctl = runSystemctl,
      // The marker is read when the daemon starts the worker, not by every command.
      .startSelfUpdate =
          [settings, log, clock, target](Context ctx, Notification updateInstalled) {
            return startSelfUpdate(settings, log, clock, target, std::move(ctx),
                                   std::move(updateInstalled));
          },
      .watchNetwork =
          [](const Config& config) {
            // Passes on which address families the config enables, so the watch is opened with the
            // same choice as the config it belongs to.
            return net::openNetworkWatch(config.enableIpv4, config.enableIpv6);
          },
      .listenForAnnouncements = [] { return net::listenForAnnouncements(); },
      .openAuthoritativeDns =
          settings.resolvConf.empty()
              ? std::function<std::unique_ptr<net::AuthoritativeDns>()>()
              : [resolvConf = std::string(
                     settings.resolvConf)] { return net::openAuthoritativeDns(resolvConf); },
      .clock = clock,
      .random =
          seededUniform((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
  };
}

}  // namespace ombrelyte::cli
