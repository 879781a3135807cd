#pragma once

#include <memory>

#include "core/config.h"
#include "core/ipresolver.h"
#include "core/ipstate.h"
#include "core/log.h"
#include "core/orchestrator.h"
#include "core/updateclient.h"

namespace ombrelyte::cli {

// The objects one process run needs for its cycles; the orchestrator refers to the others,
// so they live and die together.
struct CycleObjects {
  std::unique_ptr<IPStateCache> cache;
  std::unique_ptr<PublicIPResolver> resolver;
  std::unique_ptr<DynDNSUpdater> updater;
  std::unique_ptr<Orchestrator> orchestrator;
};

// The real objects over HTTPS, the cache read from IPStateFile() now.
CycleObjects buildCycleObjects(const Config& config, const Log& log);

}  // namespace ombrelyte::cli
