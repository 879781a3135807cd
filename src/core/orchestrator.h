#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/context.h"
#include "core/ipresolver.h"
#include "core/ipstate.h"
#include "core/log.h"
#include "core/response.h"
#include "core/timeutil.h"
#include "core/updateclient.h"

namespace ombrelyte {

// The five outcome words of a cycle.
inline constexpr std::string_view OutcomeUpdated = "updated";
inline constexpr std::string_view OutcomeUnchanged = "unchanged";
inline constexpr std::string_view OutcomeNoPublicIP = "noPublicIp";
inline constexpr std::string_view OutcomeTransientError = "transientError";
inline constexpr std::string_view OutcomeFatalError = "fatalError";

// What one cycle came to.
struct CycleResult {
  std::string Outcome;
  // A German sentence for people.
  std::string Message;
  // Present exactly when the update service answered.
  std::optional<ombrelyte::Response> Response;
  // When the result was made, in the local zone.
  ZonedTime At;

  // "updated" or "unchanged".
  bool IsHealthy() const;
};

// Runs one update cycle: discovery per enabled family, the cache comparison, the update
// request when needed or forced, the cache record on success.
//
// Contract: RunOnce never fails and never ends the process; every problem becomes a logged
// CycleResult. Nothing is retried within a cycle. The cache changes only after the service
// accepted the addresses ("good" or "nochg"), and then with the addresses that were sent.
// The context goes unchanged to the resolver and the updater; a cancelled one makes them fail
// at once, and the cycle still returns a result. The orchestrator keeps no state between
// cycles; the resolver, updater and cache must outlive it.
class Orchestrator {
 public:
  Orchestrator(PublicIPResolver& resolver, DynDNSUpdater& updater, IPStateCache& cache,
               Config config, Log log);

  CycleResult RunOnce(const Context& ctx, bool force);

 private:
  PublicIPResolver& resolver;
  DynDNSUpdater& updater;
  IPStateCache& cache;
  Config config;
  Log log;
};

// The non-empty addresses, IPv4 first, joined by " / ".
std::string joinAddresses(std::string_view ipv4, std::string_view ipv6);

// A result stamped with the current local time.
CycleResult newCycleResult(std::string_view outcome, std::string message,
                           std::optional<Response> response);

// The message for a permanent refusal.
std::string fatalMessage(const ResponseCode& code);

}  // namespace ombrelyte
