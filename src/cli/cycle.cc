/*
 * Wires up the objects of an update cycle, with the orchestrator last because it takes references
 * to the other three.
 */
#include "cli/cycle.h"

#include "core/paths.h"

namespace ombrelyte::cli {

CycleObjects buildCycleObjects(const Config& config, const Log& log) {
  CycleObjects objects;
  objects.cache = std::make_unique<IPStateCache>(IPStateFile());
  objects.resolver = std::make_unique<HTTPPublicIPResolver>(
      config.IPv4DiscoveryURLs.value_or(std::vector<std::string>{}),
      config.IPv6DiscoveryURLs.value_or(std::vector<std::string>{}), log);
  objects.updater = std::make_unique<HTTPDynDNSUpdater>(config.Hostname, config.APIKey, log);
  objects.orchestrator = std::make_unique<Orchestrator>(*objects.resolver, *objects.updater,
                                                        *objects.cache, config, log);
  // Moving the struct out moves only the pointers; the objects stay where they are, so the
  // orchestrator's references remain valid.
  return objects;
}

}  // namespace ombrelyte::cli
