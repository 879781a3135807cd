#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <memory>
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "core/address_cache.h"
#include "core/config.h"
#include "core/discovery.h"
#include "core/status_file.h"
#include "core/update_client.h"
#include "core/update_response.h"

namespace ombrelyte {

// The five outcome words of a cycle.
inline constexpr std::string_view kOutcomeUpdated = "updated";
inline constexpr std::string_view kOutcomeUnchanged = "unchanged";
inline constexpr std::string_view kOutcomeNoPublicIp = "noPublicIp";
inline constexpr std::string_view kOutcomeTransientError = "transientError";
inline constexpr std::string_view kOutcomeFatalError = "fatalError";

// What one cycle came to.
struct CycleResult {
  std::string outcome;
  // A German sentence for people.
  std::string message;
  // Present exactly when the update service answered.
  std::optional<ombrelyte::Response> response;
  // When the result was made, in the local zone.
  ZonedTime at;

  // "updated" or "unchanged".
  bool isHealthy() const;
};

// Runs one update cycle: discovery per enabled family, the cache comparison, the update
// request when needed or forced, the cache record on success.
//
// Contract: runOnce never fails and never ends the process; every problem becomes a logged
// CycleResult. Nothing is retried within a cycle. The cache changes only after the service
// accepted the addresses ("good" or "nochg"), and then with the addresses that were sent.
// The context goes unchanged to the resolver and the updater; a cancelled one makes them fail
// at once, and the cycle still returns a result. The orchestrator keeps no state between
// cycles; the resolver, updater and cache must outlive it.
class Orchestrator {
 public:
  Orchestrator(PublicIpResolver& resolver, DynDnsUpdater& updater, IpStateCache& cache,
               Config config, Log log);

  CycleResult runOnce(const Context& ctx, bool force);

 private:
  PublicIpResolver& resolver_;
  DynDnsUpdater& updater_;
  IpStateCache& cache_;
  Config config_;
  Log log_;
};

// The non-empty addresses, IPv4 first, joined by " / ".
std::string joinAddresses(std::string_view ipv4, std::string_view ipv6);

// A result stamped with the current local time.
CycleResult newCycleResult(std::string_view outcome, std::string message,
                           std::optional<Response> response);

// The message for a permanent refusal.
std::string fatalMessage(const ResponseCode& code);

// "ok" for "updated" and "unchanged", "error" for "fatalError", "warning" for anything else.
// Never "idle": only the daemon's idle state writes that.
DaemonState stateForCycle(const CycleResult& result);

// The objects one process run needs for its cycles; the orchestrator refers to the others,
// so they live and die together.
struct CycleObjects {
  std::unique_ptr<IpStateCache> cache;
  std::unique_ptr<PublicIpResolver> resolver;
  std::unique_ptr<DynDnsUpdater> updater;
  std::unique_ptr<Orchestrator> orchestrator;
};

// Where the real cycle objects talk to and where they keep their file.
struct CycleSettings {
  std::string ipStateFile;
  std::string updateServiceBaseUrl;
  std::string userAgent;
};

// The real objects over HTTPS, the cache read from its file now.
CycleObjects buildCycleObjects(const Config& config, const CycleSettings& settings, const Log& log);

}  // namespace ombrelyte
