/*
 * Turns the result of an update cycle, or a confirmed DNS difference, into a list of events and
 * the facts that go with them. hookEventsStart works out which addresses and health were known
 * before the first cycle; a HookEvents object starts from that and compares each cycle with what
 * the earlier ones left, so afterCycle has to see the cycles in order. hookVariables turns one
 * event and its facts into the environment entries of a hook.
 */
#include "core/hook_events.h"

#include <utility>

#include "core/record_check.h"

namespace ombrelyte {

std::string_view hookEventName(HookEvent event) {
  switch (event) {
    case HookEvent::kChanged:
      return "changed";
    case HookEvent::kFailed:
      return "failed";
    case HookEvent::kRecovered:
      return "recovered";
    case HookEvent::kDnsMismatch:
      return "dns-mismatch";
    case HookEvent::kCycle:
      // Leaves the switch for the return below, which also answers for a value that is none of the
      // enumerators.
      break;
  }
  return "cycle";
}

std::vector<std::string> hookVariables(HookEvent event, const HookFacts& facts) {
  std::vector<std::string> variables{
      "OMBRELYTE_EVENT=" + std::string(hookEventName(event)),
      "OMBRELYTE_HOSTNAME=" + facts.hostname,
      "OMBRELYTE_IPV4=" + facts.pushed.ipv4,
      "OMBRELYTE_IPV6=" + facts.pushed.ipv6,
      "OMBRELYTE_PREVIOUS_IPV4=" + facts.previous.ipv4,
      "OMBRELYTE_PREVIOUS_IPV6=" + facts.previous.ipv6,
      "OMBRELYTE_STATE=" + facts.state,
      "OMBRELYTE_MESSAGE=" + facts.message,
  };
  if (event == HookEvent::kDnsMismatch) {
    variables.push_back("OMBRELYTE_DNS_IPV4=" + facts.answered.ipv4);
    variables.push_back("OMBRELYTE_DNS_IPV6=" + facts.answered.ipv6);
  }
  return variables;
}

CycleEvents dnsMismatchEvents(const std::string& hostname, const PushedAddresses& pushed,
                              const RecordAnswers& answered) {
  return {.events = {HookEvent::kDnsMismatch},
          .facts = {.hostname = hostname,
                    .pushed = pushed,
                    .previous = pushed,
                    .state = "warning",
                    .message = mismatchSentence(hostname, answered, pushed) + ".",
                    .answered = answered}};
}

HookEventsStart hookEventsStart(const PushedAddresses& cached,
                                const std::optional<DaemonStatus>& record,
                                const std::string& hostname) {
  HookEventsStart start{.pushed = cached};
  if (!record) return start;
  // Health is taken over whatever name the record is for; only the addresses below depend on the
  // hostname.
  start.failing = record->state == daemonStateName(DaemonState::kWarning) ||
                  record->state == daemonStateName(DaemonState::kError);
  // A record for another name tells nothing of what this one had.
  if (record->hostname != hostname) return start;
  // Decided per family: with a cached IPv4 and no cached IPv6, only the IPv6 comes from the
  // record.
  if (start.pushed.ipv4.empty()) start.pushed.ipv4 = record->lastIpv4;
  if (start.pushed.ipv6.empty()) start.pushed.ipv6 = record->lastIpv6;
  return start;
}

namespace {

// Takes the address a cycle left for a family, if it left one: true when it differs from the
// one known before.
bool carryOn(std::string& known, const std::string& left) {
  // Keeping the known address here means that the same address coming back later is no difference.
  if (left.empty()) return false;
  const bool differs = left != known;
  known = left;
  return differs;
}

}  // namespace

HookEvents::HookEvents(HookEventsStart start)
    : pushed_(std::move(start.pushed)), healthy_(!start.failing) {}

CycleEvents HookEvents::afterCycle(const CycleResult& result, const DaemonStatus& record) {
  // The facts copy pushed_ before carryOn overwrites it below; built later, previous would equal
  // the new addresses.
  CycleEvents out{.facts = {.hostname = record.hostname,
                            .pushed = {.ipv4 = record.lastIpv4, .ipv6 = record.lastIpv6},
                            .previous = pushed_,
                            .state = record.state,
                            .message = record.message}};
  // Both families are carried on, whichever differs.
  const bool ipv4Differs = carryOn(pushed_.ipv4, record.lastIpv4);
  const bool ipv6Differs = carryOn(pushed_.ipv6, record.lastIpv6);
  const bool healthy = result.isHealthy();
  if (healthy != healthy_)
    out.events.push_back(healthy ? HookEvent::kRecovered : HookEvent::kFailed);
  healthy_ = healthy;
  // An address that differs without kUpdated has already been carried on above, so a later update
  // to that same address raises no kChanged.
  if (result.outcome == CycleOutcome::kUpdated && (ipv4Differs || ipv6Differs)) {
    out.events.push_back(HookEvent::kChanged);
  }
  out.events.push_back(HookEvent::kCycle);
  return out;
}

}  // namespace ombrelyte
