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
  // What the address cache holds once the cycle is over: per family, the address the service
  // last accepted.
  PushedAddresses pushed;
  // When the result was made, in the local zone.
  ZonedTime at;

  // Updated or unchanged.
  bool isHealthy() const;
};

// Everything a cycle works with; the cycle owns it.
struct CycleParts {
  std::unique_ptr<AddressDiscovery> discovery;
  std::unique_ptr<UpdateClient> client;
  // The address cache's file, read once when the cycle is made; empty keeps it in memory.
  std::string cacheFile;
  std::shared_ptr<const Clock> clock;
};

// Runs one update cycle: discovery per enabled family, the cache comparison, the update
// request when needed or forced, the cache record on success.
//
// Contract: run never fails and never ends the process; every problem becomes a logged
// CycleResult. Nothing is retried within a cycle. The cache changes only after the service
// accepted the addresses ("good" or "nochg"), and then with the addresses that were sent. The
// context goes unchanged to the discovery and the update client; a cancelled one makes them
// fail at once, and the cycle still returns a result. Between cycles only the cache carries
// anything over. Results are stamped with the clock's local time.
class UpdateCycle {
 public:
  UpdateCycle(CycleParts parts, Config config, Log log);

  CycleResult run(const Context& ctx, bool force);

  // What the address cache holds now.
  PushedAddresses pushed() const { return cache_.addresses(); }
  // The next run pushes the current address of each family asked for, as if none had been
  // pushed yet (AddressCache::forget).
  void forgetPushed(bool ipv4, bool ipv6) { cache_.forget(ipv4, ipv6); }

 private:
  CycleResult result(CycleOutcome outcome, std::string message,
                     std::optional<UpdateResponse> response) const;

  std::unique_ptr<AddressDiscovery> discovery_;
  std::unique_ptr<UpdateClient> client_;
  AddressCache cache_;
  std::shared_ptr<const Clock> clock_;
  Config config_;
  Log log_;
};

// The message for a permanent refusal.
std::string fatalMessage(UpdateCode code);

}  // namespace ombrelyte
