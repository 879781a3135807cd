/*
 * Drives the tracker that turns update cycles into hook events, and checks both the events and the
 * facts handed to hooks as environment variables. A HookEvents starts from the pushed addresses
 * and the failing flag that hookEventsStart draws from the cache and the last status record. Each
 * afterCycle call then compares a result with what earlier calls left behind, so the cycles must
 * be fed in order. DNS mismatches take a separate way through dnsMismatchEvents, which needs no
 * tracker.
 */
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

// The status comes from the production function, so the state a test sees follows from the
// outcome: a transient error, for instance, becomes "warning".
DaemonStatus recordOf(const CycleResult& result) {
  return cycleStatus(result, "home.example.net", std::nullopt);
}

// Joins the names with blanks in the order given, so "recovered changed cycle" checks the order of
// the events as well as their presence.
std::string names(const std::vector<HookEvent>& events) {
  std::string out;
  for (HookEvent e : events)
    out += std::string(out.empty() ? "" : " ") + std::string(hookEventName(e));
  return out;
}

TEST(HookEventsTest, TellsOfChangesAndOfTheTurnsOfHealthOnceEach) {
  using enum CycleOutcome;
  struct Step {
    CycleOutcome outcome;
    // Steps that name no address keep the same one; a row spells it out only where it changes or
    // is lost.
    const char* ipv4 = "192.0.2.1";
  };
  struct Case {
    const char* name;
    HookEventsStart start;
    std::vector<Step> steps;
    std::vector<std::string> events;
  };
  const HookEventsStart fresh{};
  // Stands for a daemon restarted in the middle of an outage, with its last pushed address still
  // known.
  const HookEventsStart failing{.pushed = {.ipv4 = "192.0.2.1", .ipv6 = ""}, .failing = true};
  const Case cases[] = {
      {"healthy start", fresh, {{kUnchanged}, {kUnchanged}}, {"cycle", "cycle"}},
      {"a change", fresh, {{kUpdated}, {kUnchanged}}, {"changed cycle", "cycle"}},
      {"a re-send of the same address is no change",
       fresh,
       {{kUpdated}, {kUpdated}, {kUpdated, "192.0.2.2"}},
       {"changed cycle", "cycle", "changed cycle"}},
      {"a failure that left no address is no change either",
       fresh,
       {{kUpdated}, {kTransientError, ""}, {kUpdated}},
       {"changed cycle", "failed cycle", "recovered cycle"}},
      {"unhealthy start", fresh, {{kNoPublicIp}, {kTransientError}}, {"failed cycle", "cycle"}},
      {"a long outage, one failure",
       fresh,
       {{kUnchanged}, {kTransientError}, {kFatalError}, {kNoPublicIp}, {kUnchanged}},
       {"cycle", "failed cycle", "cycle", "cycle", "recovered cycle"}},
      {"recovered with a new address",
       fresh,
       {{kFatalError, ""}, {kUpdated}},
       {"failed cycle", "recovered changed cycle"}},
      {"a start during a failure tells its recovery",
       failing,
       {{kUpdated}, {kUnchanged}},
       {"recovered cycle", "cycle"}},
      {"a start during a failure tells it no second time",
       failing,
       {{kFatalError}, {kUnchanged}},
       {"cycle", "recovered cycle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One tracker serves all steps of a case, as its memory between cycles is what is tested; a
    // new one per case keeps the cases apart.
    HookEvents tracker(c.start);
    std::vector<std::string> got;
    for (const Step& step : c.steps) {
      const CycleResult result = cycleOf(step.outcome, {.ipv4 = step.ipv4, .ipv6 = ""});
      got.push_back(names(tracker.afterCycle(result, recordOf(result)).events));
    }
    EXPECT_EQ(got, c.events);
  }
}

TEST(HookEventsTest, TheStartTakesTheFailureAndTheAddressesTheCacheLacksFromTheLastRecord) {
  const auto recordIn = [](const char* state, const char* hostname) {
    DaemonStatus record;
    record.state = state;
    record.hostname = hostname;
    record.lastIpv4 = "192.0.2.7";
    record.lastIpv6 = "2001:db8::7";
    return record;
  };
  const PushedAddresses cached{.ipv4 = "192.0.2.9", .ipv6 = ""};
  struct Case {
    const char* name;
    std::optional<DaemonStatus> record;
    PushedAddresses pushed;
    bool failing;
  };
  const Case cases[] = {
      {"no record", std::nullopt, cached, false},
      {"ok", recordIn("ok", "home.example.net"), {"192.0.2.9", "2001:db8::7"}, false},
      {"warning", recordIn("warning", "home.example.net"), {"192.0.2.9", "2001:db8::7"}, true},
      {"error", recordIn("error", "home.example.net"), {"192.0.2.9", "2001:db8::7"}, true},
      {"idle", recordIn("idle", "home.example.net"), {"192.0.2.9", "2001:db8::7"}, false},
      {"another name", recordIn("error", "other.example.net"), cached, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HookEventsStart start = hookEventsStart(cached, c.record, "home.example.net");
    EXPECT_EQ(start.pushed, c.pushed);
    EXPECT_EQ(start.failing, c.failing);
  }
}

TEST(HookEventsTest, TheFactsAreTheRecordsAndThePreviousAddressesTheLastCyclesLeft) {
  HookEvents tracker({.pushed = {.ipv4 = "192.0.2.1", .ipv6 = ""}});
  const CycleResult first =
      cycleOf(CycleOutcome::kUpdated, {.ipv4 = "192.0.2.2", .ipv6 = "2001:db8::2"});
  const CycleEvents one = tracker.afterCycle(first, recordOf(first));
  // The previous addresses are those from before this cycle, here the tracker's start values.
  EXPECT_EQ(one.facts.previous, (PushedAddresses{.ipv4 = "192.0.2.1", .ipv6 = ""}));
  EXPECT_EQ(one.facts.pushed, (PushedAddresses{.ipv4 = "192.0.2.2", .ipv6 = "2001:db8::2"}));
  // A failing cycle that still carries the addresses pushed before. Previous and current are then
  // equal, which the variables below show.
  const CycleResult second = cycleOf(CycleOutcome::kTransientError, first.pushed);
  const CycleEvents two = tracker.afterCycle(second, recordOf(second));
  EXPECT_EQ(two.facts.previous, first.pushed);

  // The whole list is compared, so the order of the variables is fixed too, and no DNS variables
  // may appear for an ordinary event.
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
