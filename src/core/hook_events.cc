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

HookEvents::HookEvents(PushedAddresses pushedAtStart) : pushed_(std::move(pushedAtStart)) {}

CycleEvents HookEvents::afterCycle(const CycleResult& result, const DaemonStatus& record) {
  PushedAddresses pushed{.ipv4 = record.lastIpv4, .ipv6 = record.lastIpv6};
  CycleEvents out{.facts = {.hostname = record.hostname,
                            .previous = std::exchange(pushed_, pushed),
                            .state = record.state,
                            .message = record.message}};
  out.facts.pushed = std::move(pushed);
  const bool healthy = result.isHealthy();
  if (healthy != healthy_)
    out.events.push_back(healthy ? HookEvent::kRecovered : HookEvent::kFailed);
  healthy_ = healthy;
  if (result.outcome == CycleOutcome::kUpdated) out.events.push_back(HookEvent::kChanged);
  out.events.push_back(HookEvent::kCycle);
  return out;
}

}  // namespace ombrelyte
