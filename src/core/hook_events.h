#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_cache.h"
#include "core/cycle.h"
#include "core/record_check_file.h"
#include "core/status_file.h"

namespace ombrelyte {

// What the hooks are told about.
enum class HookEvent {
  // The update service accepted a new address.
  kChanged,
  // The first unhealthy cycle after a healthy one, or the daemon's first cycle when unhealthy.
  kFailed,
  // The first healthy cycle after unhealthy ones.
  kRecovered,
  // After every cycle.
  kCycle,
  // The record check confirmed that the authoritative name servers answer other addresses than
  // the ones pushed; the cycle that pushes them again follows.
  kDnsMismatch,
};

// "changed", "failed", "recovered", "cycle" or "dns-mismatch": the value of OMBRELYTE_EVENT.
std::string_view hookEventName(HookEvent event);

// What a hook learns about the cycle that raised its event.
struct HookFacts {
  std::string hostname;
  // What the service has once the cycle is over, and what it had before.
  PushedAddresses pushed = {};
  PushedAddresses previous = {};
  // The state word of the status file ("ok", "warning", "error") and the cycle's message.
  std::string state;
  std::string message;
  // With kDnsMismatch: what the authoritative servers answered for the families that differ.
  RecordAnswers answered = {};
};

// The events of one cycle, in the order the hooks run them, and their facts.
struct CycleEvents {
  std::vector<HookEvent> events = {};
  HookFacts facts;
};

// The variables a hook gets for an event, as "NAME=value" entries: OMBRELYTE_EVENT,
// OMBRELYTE_HOSTNAME, OMBRELYTE_IPV4, OMBRELYTE_IPV6, OMBRELYTE_PREVIOUS_IPV4,
// OMBRELYTE_PREVIOUS_IPV6, OMBRELYTE_STATE and OMBRELYTE_MESSAGE, and with kDnsMismatch
// OMBRELYTE_DNS_IPV4 and OMBRELYTE_DNS_IPV6; an address a family does not have is the empty
// value. Never the API key.
std::vector<std::string> hookVariables(HookEvent event, const HookFacts& facts);

// The event of a confirmed difference at the authoritative servers: the addresses are the ones
// pushed (the previous ones the same), the state "warning" and the message names both.
CycleEvents dnsMismatchEvents(const std::string& hostname, const PushedAddresses& pushed,
                              const RecordAnswers& answered);

// Where the events of a daemon's life begin: what the service had and whether the cycles were
// failing when the daemon started.
struct HookEventsStart {
  PushedAddresses pushed = {};
  bool failing = false;
};

// The start for a daemon whose address cache holds `cached` and whose previous status record,
// if any, is `record`: failing when the record's state is "warning" or "error" (an earlier run
// ended during a failure), and for each family the cached address, or, where the cache has none
// (emptied by configure), the record's when it is for `hostname`.
HookEventsStart hookEventsStart(const PushedAddresses& cached,
                                const std::optional<DaemonStatus>& record,
                                const std::string& hostname);

// Decides over a daemon's life which events each cycle raises.
//
// Contract: every cycle raises kCycle, last. A change of health raises kFailed or kRecovered
// first; the daemon's first cycle counts as coming after the state of the start, so an
// unhealthy start after a healthy one (or none) raises kFailed, a healthy start after a failing
// one kRecovered, and the other starts nothing. An "updated" outcome raises kChanged, after the
// change of health, when an address it pushed differs from the previous one of its family; a
// re-send of the same address raises none. The facts are those of the cycle's status record;
// the previous addresses are those the service had before the cycle: of each family the last
// address a cycle left (a cycle that left none keeps it), for the first cycle those of the
// start.
class HookEvents {
 public:
  explicit HookEvents(HookEventsStart start);

  CycleEvents afterCycle(const CycleResult& result, const DaemonStatus& record);

 private:
  PushedAddresses pushed_;
  bool healthy_;
};

}  // namespace ombrelyte
