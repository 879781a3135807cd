#include "core/record_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/ip_address.h"
#include "support/fake_clock.h"
#include "support/fake_dns.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using namespace std::chrono_literals;
using net::AddressType;
using test::addressesOf;

constexpr const char* kHost = "home.dyn.example";

// A check over fake servers whose record the test sets, driven through the daemon's wait on a
// fake clock. A heal runs the daemon's cycle at once: it pushes `current`, which the service
// accepts and (with `serviceApplies`) puts into the record.
struct Harness {
  explicit Harness(PushedAddresses pushed = {.ipv4 = "203.0.113.7", .ipv6 = ""}, bool ipv6 = false,
                   double phase = 0.25) {
    record[AddressType::kA] = addressesOf(kHost, {pushed.ipv4});
    // The servers answer the canonical form, whatever spelling was pushed.
    if (ipv6) record[AddressType::kAaaa] = addressesOf(kHost, {*normalizeIp(pushed.ipv6)});
    current = pushed;
    auto fake = std::make_unique<test::FakeDns>(
        [this](const std::string&,
               AddressType type) -> std::optional<Result<net::AuthoritativeAnswer>> {
          if (hanging) return std::nullopt;
          return record.at(type);
        },
        [this] { return clock.steadyNow(); });
    dns = fake.get();
    check = std::make_unique<RecordCheck>(
        RecordCheckSetup{.hostname = kHost,
                         .ipv4 = true,
                         .ipv6 = ipv6,
                         .minute = 1min,
                         .file = dir.file("dnscheck.json")},
        std::move(fake), clock, log.log(), [phase] { return phase; }, pushed);
  }

  // What the daemon does with a cycle that the service accepted.
  void pushAccepted() {
    if (serviceApplies) {
      record[AddressType::kA] = addressesOf(kHost, {current.ipv4});
      if (record.contains(AddressType::kAaaa)) {
        record[AddressType::kAaaa] = addressesOf(kHost, {*normalizeIp(current.ipv6)});
      }
    }
    check->cycleEnded(CycleResult{.outcome = CycleOutcome::kUpdated,
                                  .message = "",
                                  .response = std::nullopt,
                                  .pushed = current,
                                  .at = clock.nowLocal()});
  }

  // Runs the daemon's waits for `span` of the fake time.
  void run(std::chrono::nanoseconds span) {
    const SteadyTime end = clock.steadyNow() + span;
    for (int guard = 0; clock.steadyNow() < end; ++guard) {
      ASSERT_LT(guard, 100000) << "the check keeps the wait from sleeping";
      clock.waitUntil(std::min(check->deadline(), end), Context::background(), {}, {});
      if (auto heal = check->advance(held)) {
        heals.push_back(*heal);
        pushAccepted();
      }
    }
  }

  std::size_t countLines(const std::string& prefix) const {
    return std::count_if(log.lines.begin(), log.lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  }

  test::FakeClock clock;
  test::LogRecorder log;
  test::TempDir dir;
  std::map<AddressType, Result<net::AuthoritativeAnswer>> record;
  PushedAddresses current;
  bool serviceApplies = true;
  bool hanging = false;
  bool held = false;
  std::vector<RecordHeal> heals;
  test::FakeDns* dns = nullptr;
  std::unique_ptr<RecordCheck> check;
};

TEST(RecordCheckTest, APushIsConfirmedWhenTheServersAnswerItWithTheTimeItTook) {
  Harness h;
  h.run(20min);
  h.log.lines.clear();
  h.current.ipv4 = "203.0.113.8";
  h.serviceApplies = false;
  h.pushAccepted();
  // The servers still answer the old address at 2 and 10 seconds, the new one by 30.
  h.run(20s);
  h.record[AddressType::kA] = addressesOf(kHost, {"203.0.113.8"});
  h.run(2min);
  EXPECT_EQ(h.log.lines,
            std::vector<std::string>{"INFO DNS bestätigt: home.dyn.example zeigt nach 30s auf "
                                     "203.0.113.8."});
  EXPECT_TRUE(h.heals.empty());
}

TEST(RecordCheckTest, APushTheServersNeverAnswerGivesOneWarningAfterTheSeries) {
  Harness h;
  h.serviceApplies = false;
  h.current.ipv4 = "203.0.113.8";
  h.pushAccepted();
  h.run(3min);
  EXPECT_EQ(h.log.lines,
            std::vector<std::string>{"WARN DNS bestätigt die Aktualisierung nicht: die zuständigen "
                                     "Nameserver antworten für home.dyn.example nach 1m30s noch "
                                     "203.0.113.7 statt 203.0.113.8."});
  // Four queries of the series; the hourly check comes later.
  EXPECT_EQ(h.dns->asked.size(), 4u);
}

TEST(RecordCheckTest, HourlyAtItsPhaseAndADifferenceConfirmedAMinuteLaterHealsThatFamily) {
  Harness h({.ipv4 = "203.0.113.7", .ipv6 = "2001:DB8::7"}, true, 0.25);
  h.run(14min);
  EXPECT_TRUE(h.dns->asked.empty());
  h.run(2min);
  // At 15 minutes both families; the IPv6 text was pushed in another spelling and matches.
  EXPECT_EQ(h.dns->asked.size(), 2u);
  EXPECT_TRUE(h.log.lines.empty());

  // Changed behind the daemon's back: the next hourly check sees it, a minute later it heals.
  h.record[AddressType::kA] = addressesOf(kHost, {"198.51.100.9"});
  h.run(61min);
  ASSERT_EQ(h.heals.size(), 1u);
  EXPECT_EQ(h.heals[0].why, RecordHeal::Why::kMismatch);
  EXPECT_TRUE(h.heals[0].ipv4);
  EXPECT_FALSE(h.heals[0].ipv6);
  EXPECT_EQ(h.log.lines,
            (std::vector<std::string>{
                "WARN DNS-Eintrag von home.dyn.example weicht ab: die zuständigen Nameserver "
                "antworten 198.51.100.9, gepusht war 203.0.113.7 — Zyklus wird vorgezogen.",
                "INFO DNS bestätigt: home.dyn.example zeigt nach 2s auf 203.0.113.7 / "
                "2001:DB8::7."}));
}

TEST(RecordCheckTest, AnswersAndPushedTextsCompareInCanonicalForm) {
  // The platform writes an IPv4-compatible address in a dotted form that no echo endpoint sends.
  Harness h({.ipv4 = "203.0.113.7", .ipv6 = "::2f:0"}, true);
  h.record[AddressType::kAaaa] = addressesOf(kHost, {"::0.47.0.0"});
  h.run(3 * 60min);
  EXPECT_TRUE(h.heals.empty());
  EXPECT_EQ(RecordCheckFile(h.dir.file("dnscheck.json")).load()->verdict, RecordVerdict::kMatch);
}

TEST(RecordCheckTest, ADifferenceTheSecondQueryDoesNotSeeNeverHeals) {
  Harness h;
  h.run(14min);
  h.record[AddressType::kA] =
      net::AuthoritativeAnswer{.name = kHost, .addresses = {}, .noName = true};
  h.run(30s);
  h.record[AddressType::kA] = addressesOf(kHost, {"203.0.113.7"});
  h.run(5min);
  EXPECT_TRUE(h.heals.empty());
  EXPECT_TRUE(h.log.lines.empty());
}

TEST(RecordCheckTest, HealsThatDoNotStickSlowTheCheckToDailyUntilTheRecordMatches) {
  Harness h;
  // Another machine keeps its own address in the record.
  h.serviceApplies = false;
  h.record[AddressType::kA] = addressesOf(kHost, {"198.51.100.9"});
  h.run(4 * 60min);
  // Hourly heals at 16, 76 and 136 minutes; the check at 196 finds the third one gone too.
  EXPECT_EQ(h.heals.size(), 3u);
  EXPECT_EQ(h.countLines("WARN DNS-Eintrag von home.dyn.example wird immer wieder "
                         "überschrieben: drei Korrekturen in Folge hielten nicht"),
            1u);
  // Now once a day, each day's difference confirmed a minute later and healed; said only once.
  h.run(48 * 60min);
  EXPECT_EQ(h.heals.size(), 5u);
  EXPECT_EQ(h.countLines("WARN DNS-Eintrag von home.dyn.example wird immer wieder"), 1u);
  h.serviceApplies = true;
  h.record[AddressType::kA] = addressesOf(kHost, {"203.0.113.7"});
  h.run(25 * 60min);
  EXPECT_EQ(h.countLines("INFO DNS-Eintrag von home.dyn.example stimmt wieder — Prüfung wieder "
                         "stündlich."),
            1u);
  const std::size_t asked = h.dns->asked.size();
  h.run(3 * 60min);
  EXPECT_EQ(h.dns->asked.size(), asked + 3);
}

TEST(RecordCheckTest, FailuresGiveOneWarningForTheStretchAndOneInfoWhenChecksWorkAgain) {
  Harness h;
  h.record[AddressType::kA] =
      fail("Die zuständigen Nameserver von dyn.example antworten nicht (Timeout).");
  h.run(5 * 60min);
  h.record[AddressType::kA] = addressesOf(kHost, {"203.0.113.7"});
  h.run(60min);
  EXPECT_EQ(h.log.lines,
            (std::vector<std::string>{
                "WARN DNS-Prüfung von home.dyn.example nicht möglich: Die zuständigen "
                "Nameserver von dyn.example antworten nicht (Timeout). Die Zyklen laufen wie "
                "gewohnt weiter.",
                "INFO DNS-Prüfung von home.dyn.example funktioniert wieder."}));
  EXPECT_TRUE(h.heals.empty());
}

TEST(RecordCheckTest, AHangingQueryHoldsOnlyTheCheckAndNeverTheWait) {
  Harness h;
  h.hanging = true;
  h.run(3 * 60min);
  // One question, still unanswered: no further rounds pile up, and the wait sleeps.
  EXPECT_EQ(h.dns->asked.size(), 1u);
  EXPECT_GT(h.check->deadline(), h.clock.steadyNow() + 24h);
}

TEST(RecordCheckTest, ThirtyDaysAfterTheLastAcceptedPushARefreshWhateverTheRecordSays) {
  test::FakeClock clock;
  test::TempDir dir;
  const std::string file = dir.file("dnscheck.json");
  RecordCheckFile(file).write(RecordCheckRecord{
      .hostname = kHost,
      .verdict = RecordVerdict::kMatch,
      .ipv4 = "203.0.113.7",
      .ipv6 = "",
      .error = "",
      .checkedAt = std::nullopt,
      .lastPushAt = ZonedTime{.utc = clock.nowUtc().utc - 30 * 24h + 10min, .offsetSeconds = 0}});
  test::LogRecorder log;
  RecordCheck check({.hostname = kHost, .ipv4 = true, .ipv6 = true, .minute = 1min, .file = file},
                    std::make_unique<test::FakeDns>(
                        [](const std::string&, AddressType) {
                          return std::optional(addressesOf(kHost, {"203.0.113.7"}));
                        },
                        [&] { return clock.steadyNow(); }),
                    clock, log.log(), [] { return 0.9; }, {.ipv4 = "203.0.113.7", .ipv6 = ""});
  EXPECT_EQ(check.deadline(), clock.steadyNow() + 10min);
  clock.waitUntil(check.deadline(), Context::background(), {}, {});
  const auto heal = check.advance(false);
  ASSERT_TRUE(heal);
  EXPECT_EQ(heal->why, RecordHeal::Why::kRefresh);
  EXPECT_TRUE(heal->ipv4 && heal->ipv6);
  EXPECT_EQ(log.lines, std::vector<std::string>{"INFO Letzte Aktualisierung von "
                                                "home.dyn.example ist 30 Tage alt — sie wird "
                                                "aufgefrischt."});
}

TEST(RecordCheckTest, DuringTheBackOffADifferenceIsRecordedButHealsNothing) {
  Harness h;
  h.held = true;
  h.record[AddressType::kA] = addressesOf(kHost, {"198.51.100.9"});
  h.run(3 * 60min);
  EXPECT_TRUE(h.heals.empty());
  EXPECT_EQ(RecordCheckFile(h.dir.file("dnscheck.json")).load()->verdict, RecordVerdict::kMismatch);
}

TEST(RecordCheckTest, NothingPushedAsksNothing) {
  Harness h({.ipv4 = "", .ipv6 = ""});
  h.run(3 * 60min);
  EXPECT_TRUE(h.dns->asked.empty());
}

}  // namespace
}  // namespace ombrelyte
