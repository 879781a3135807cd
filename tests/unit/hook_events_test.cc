#include "core/hook_events.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ombrelyte {
namespace {

CycleResult cycleOf(CycleOutcome outcome, PushedAddresses pushed = {}) {
  CycleResult result;
  result.outcome = outcome;
  result.message = "m";
  result.pushed = std::move(pushed);
  return result;
}

DaemonStatus recordOf(const CycleResult& result) {
  return cycleStatus(result, "home.example.net", std::nullopt);
}

std::string names(const std::vector<HookEvent>& events) {
  std::string out;
  for (HookEvent e : events)
    out += std::string(out.empty() ? "" : " ") + std::string(hookEventName(e));
  return out;
}

TEST(HookEventsTest, TellsOfChangesAndOfTheTurnsOfHealthOnceEach) {
  using enum CycleOutcome;
  struct Case {
    const char* name;
    std::vector<CycleOutcome> outcomes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"healthy start", {kUnchanged, kUnchanged}, {"cycle", "cycle"}},
      {"a change", {kUpdated, kUnchanged}, {"changed cycle", "cycle"}},
      {"unhealthy start", {kNoPublicIp, kTransientError}, {"failed cycle", "cycle"}},
      {"a long outage, one failure",
       {kUnchanged, kTransientError, kFatalError, kNoPublicIp, kUnchanged},
       {"cycle", "failed cycle", "cycle", "cycle", "recovered cycle"}},
      {"recovered with a new address",
       {kFatalError, kUpdated},
       {"failed cycle", "recovered changed cycle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookEvents tracker({});
    std::vector<std::string> got;
    for (CycleOutcome o : c.outcomes) {
      const CycleResult result = cycleOf(o);
      got.push_back(names(tracker.afterCycle(result, recordOf(result)).events));
    }
    EXPECT_EQ(got, c.events);
  }
}

TEST(HookEventsTest, TheFactsAreTheRecordsAndThePreviousAddressesTheLastCyclesLeft) {
  HookEvents tracker({.ipv4 = "192.0.2.1", .ipv6 = ""});
  const CycleResult first =
      cycleOf(CycleOutcome::kUpdated, {.ipv4 = "192.0.2.2", .ipv6 = "2001:db8::2"});
  const CycleEvents one = tracker.afterCycle(first, recordOf(first));
  EXPECT_EQ(one.facts.previous, (PushedAddresses{.ipv4 = "192.0.2.1", .ipv6 = ""}));
  EXPECT_EQ(one.facts.pushed, (PushedAddresses{.ipv4 = "192.0.2.2", .ipv6 = "2001:db8::2"}));
  const CycleResult second = cycleOf(CycleOutcome::kTransientError, first.pushed);
  const CycleEvents two = tracker.afterCycle(second, recordOf(second));
  EXPECT_EQ(two.facts.previous, first.pushed);

  EXPECT_EQ(hookVariables(HookEvent::kFailed, two.facts), (std::vector<std::string>{
                                                              "OMBRELYTE_EVENT=failed",
                                                              "OMBRELYTE_HOSTNAME=home.example.net",
                                                              "OMBRELYTE_IPV4=192.0.2.2",
                                                              "OMBRELYTE_IPV6=2001:db8::2",
                                                              "OMBRELYTE_PREVIOUS_IPV4=192.0.2.2",
                                                              "OMBRELYTE_PREVIOUS_IPV6=2001:db8::2",
                                                              "OMBRELYTE_STATE=warning",
                                                              "OMBRELYTE_MESSAGE=m",
                                                          }));
}

TEST(HookEventsTest, ADnsMismatchNamesWhatTheServersAnsweredBesideWhatWasPushed) {
  const CycleEvents events =
      dnsMismatchEvents("home.example.net", {.ipv4 = "192.0.2.2", .ipv6 = "2001:db8::2"},
                        {.ipv4 = "NXDOMAIN", .ipv6 = ""});
  EXPECT_EQ(names(events.events), "dns-mismatch");
  EXPECT_EQ(hookVariables(HookEvent::kDnsMismatch, events.facts),
            (std::vector<std::string>{
                "OMBRELYTE_EVENT=dns-mismatch",
                "OMBRELYTE_HOSTNAME=home.example.net",
                "OMBRELYTE_IPV4=192.0.2.2",
                "OMBRELYTE_IPV6=2001:db8::2",
                "OMBRELYTE_PREVIOUS_IPV4=192.0.2.2",
                "OMBRELYTE_PREVIOUS_IPV6=2001:db8::2",
                "OMBRELYTE_STATE=warning",
                "OMBRELYTE_MESSAGE=DNS-Eintrag von home.example.net weicht ab: die zuständigen "
                "Nameserver antworten NXDOMAIN, gepusht war 192.0.2.2.",
                "OMBRELYTE_DNS_IPV4=NXDOMAIN",
                "OMBRELYTE_DNS_IPV6=",
            }));
}

}  // namespace
}  // namespace ombrelyte
