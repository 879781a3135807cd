#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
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

// What one cycle came to.
enum class CycleOutcome { kUpdated, kUnchanged, kNoPublicIp, kTransientError, kFatalError };

// "updated", "unchanged", "noPublicIp", "transientError" or "fatalError".
std::string_view cycleOutcomeName(CycleOutcome outcome);

struct CycleResult {
  CycleOutcome outcome;
  // A German sentence for people.
  std::string message;
  // Present exactly when the update service answered.
  std::optional<UpdateResponse> response;
  // When the result was made, in the local zone.
  ZonedTime at;

  // Updated or unchanged.
  bool isHealthy() const;
};

// Runs one update cycle: discovery per enabled family, the cache comparison, the update
// request when needed or forced, the cache record on success.
//
// Contract: run never fails and never ends the process; every problem becomes a logged
// CycleResult. Nothing is retried within a cycle. The cache changes only after the service
// accepted the addresses ("good" or "nochg"), and then with the addresses that were sent.
// The context goes unchanged to the discovery and the update client; a cancelled one makes them
// fail at once, and the cycle still returns a result. The cycle keeps no state between cycles; the
// discovery, update client, cache and clock must outlive it. Results are stamped with the clock's
// local time.
class UpdateCycle {
 public:
  UpdateCycle(AddressDiscovery& discovery, UpdateClient& client, AddressCache& cache,
              const Clock& clock, Config config, Log log);

  CycleResult run(const Context& ctx, bool force);

 private:
  CycleResult result(CycleOutcome outcome, std::string message,
                     std::optional<UpdateResponse> response) const;

  AddressDiscovery& discovery_;
  UpdateClient& client_;
  AddressCache& cache_;
  const Clock& clock_;
  Config config_;
  Log log_;
};

// The non-empty addresses, IPv4 first, joined by " / ".
std::string joinAddresses(std::string_view ipv4, std::string_view ipv6);

// The message for a permanent refusal.
std::string fatalMessage(UpdateCode code);

// Ok for a healthy cycle, error for a fatal error, warning for the others. Never idle: only the
// daemon's idle state writes that.
DaemonState stateForCycle(const CycleResult& result);

// The objects one process run needs for its cycles; the cycle refers to the others,
// so they live and die together.
struct CycleObjects {
  std::shared_ptr<const Clock> clock;
  std::unique_ptr<AddressCache> cache;
  std::unique_ptr<AddressDiscovery> discovery;
  std::unique_ptr<UpdateClient> client;
  std::unique_ptr<UpdateCycle> cycle;
};

// Where the real cycle objects talk to and where they keep their file.
struct CycleSettings {
  std::string addressCacheFile;
  std::string updateServiceBaseUrl;
  std::string userAgent;
  std::shared_ptr<const Clock> clock;
};

// The real objects over HTTPS, the cache read from its file now.
CycleObjects buildCycleObjects(const Config& config, const CycleSettings& settings, const Log& log);

}  // namespace ombrelyte
