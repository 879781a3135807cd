#include "core/daemon_cycles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_dns.h"
#include "support/fake_network.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using std::chrono::minutes;

// Finds the same address every cycle, so only a dropped cache entry sends it again.
struct SameAddress : AddressDiscovery {
  std::optional<std::string> discoverIpv4(const Context&) override {
    if (during) during();
    return "192.0.2.1";
  }
  std::optional<std::string> discoverIpv6(const Context&) override { return std::nullopt; }
  std::function<void()> during;
};

struct CountingClient : UpdateClient {
  Result<UpdateResponse> sendUpdate(const Context&, const std::optional<std::string>&,
                                    const std::optional<std::string>&) override {
    ++sent;
    return parseUpdateResponse(replies.empty() ? "good" : replies.front());
  }
  std::deque<std::string> replies;
  int sent = 0;
};

// The daemon's cycles on the fake clock, with what they write and post recorded in one list,
// in order: "record <state>" and "hooks <event> …".
class DaemonCyclesTest : public ::testing::Test {
 protected:
  void start(DaemonCycleParts parts = {}) {
    Config config = defaultConfig();
    config.hostname = "home.example.net";
    config.apiKey = "ombrel_secret";
    config.updateIntervalMinutes = 5;
    auto discovery = std::make_unique<SameAddress>();
    auto client = std::make_unique<CountingClient>();
    discovery_ = discovery.get();
    client_ = client.get();
    parts.cycle = std::make_unique<UpdateCycle>(CycleParts{.discovery = std::move(discovery),
                                                           .client = std::move(client),
                                                           .cacheFile = "",
                                                           .clock = clock_},
                                                config, Log());
    parts.recordCheckFile = dir_.file("dnscheck.json");
    parts.writeRecord = [this](const DaemonStatus& record) {
      told_.push_back("record " + record.state);
    };
    parts.postHooks = [this](const CycleEvents& events) {
      std::string line = "hooks";
      for (const HookEvent event : events.events) line += " " + std::string(hookEventName(event));
      told_.push_back(line);
      facts_.push_back(events.facts);
    };
    cycles_ = std::make_unique<DaemonCycles>(config, std::move(parts), *clock_, rec_.log(),
                                             [] { return 0.25; });
  }

  // Waits as the plan says, as the daemon does, until a cycle is due.
  DueCycle waitForDue() {
    for (int waits = 0; waits < 100; ++waits) {
      if (const auto due = cycles_->due()) return *due;
      const WaitPlan plan = cycles_->plan();
      const WaitResult waited = clock_->waitUntil(plan.until, cancel_.context(), {}, plan.fds);
      cycles_->afterWait(waited == WaitResult::kFdReady);
    }
    ADD_FAILURE() << "no cycle fell due";
    return {};
  }

  minutes sinceStart() const {
    return std::chrono::duration_cast<minutes>(clock_->steadyNow() - SteadyTime{});
  }

  test::TempDir dir_;
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  CancelSource cancel_;
  test::LogRecorder rec_;
  SameAddress* discovery_ = nullptr;
  CountingClient* client_ = nullptr;
  std::unique_ptr<DaemonCycles> cycles_;
  std::vector<std::string> told_;
  std::vector<HookFacts> facts_;
};

TEST_F(DaemonCyclesTest, EachCycleWritesItsRecordBeforeTheHooksHearAndACancelledOneNeither) {
  start();
  ASSERT_TRUE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
  EXPECT_EQ(waitForDue().reason, CycleReason::kRegular);
  EXPECT_EQ(sinceStart(), minutes(5));
  discovery_->during = [this] { cancel_.cancel(); };
  EXPECT_FALSE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
  EXPECT_EQ(told_, (std::vector<std::string>{"record ok", "hooks changed cycle"}));
}

TEST_F(DaemonCyclesTest, APermanentRefusalWaitsThirtyMinutesAndLeavesTheChangesUnwatched) {
  test::FakeWatch* watch = nullptr;
  start({.watch = [&]() -> NetworkChanges::Watch {
    auto w = std::make_unique<test::FakeWatch>();
    watch = w.get();
    return w;
  }()});
  client_->replies = {"badauth", "good"};
  ASSERT_TRUE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
  EXPECT_EQ(rec_.lines.back().rfind("ERROR Fataler Fehler — nächster Versuch in 30m0s: ", 0), 0u)
      << rec_.lines.back();
  const WaitPlan held = cycles_->plan();
  EXPECT_EQ(held.until - clock_->steadyNow(), minutes(30));
  EXPECT_TRUE(std::ranges::all_of(held.fds, [](const WaitFd& w) { return w.fd < 0; }));
  // A change during the back-off brings nothing forward.
  watch->announce();
  EXPECT_EQ(waitForDue().reason, CycleReason::kRegular);
  EXPECT_EQ(sinceStart(), minutes(30));

  client_->replies = {"good"};
  ASSERT_TRUE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
  const WaitPlan watched = cycles_->plan();
  EXPECT_EQ(watched.until - clock_->steadyNow(), minutes(5));
  EXPECT_TRUE(
      std::ranges::any_of(watched.fds, [&](const WaitFd& w) { return w.fd == watch->fd(); }));
  EXPECT_EQ(told_, (std::vector<std::string>{"record error", "hooks failed cycle", "record ok",
                                             "hooks recovered changed cycle"}));
}

TEST_F(DaemonCyclesTest, AConfirmedDifferenceRaisesDnsMismatchAndPushesTheAddressAgainAtOnce) {
  start({.openDns = [this] {
    return std::make_unique<test::FakeDns>(
        [](const std::string& name, net::AddressType) {
          return std::optional(test::addressesOf(name, {"198.51.100.9"}));
        },
        [this] { return clock_->steadyNow(); });
  }});
  ASSERT_TRUE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
  ASSERT_EQ(client_->sent, 1);
  // The regular cycles find the address unchanged and send nothing; the hourly check at a
  // quarter past finds the difference, and the look a minute later confirms it.
  DueCycle due = waitForDue();
  while (due.reason == CycleReason::kRegular) {
    ASSERT_TRUE(cycles_->run(cancel_.context(), due));
    due = waitForDue();
  }
  EXPECT_EQ(due.reason, CycleReason::kRecordHeal);
  EXPECT_EQ(sinceStart(), minutes(16));
  EXPECT_EQ(client_->sent, 1);
  EXPECT_TRUE(cycles_->recordDiffers());
  ASSERT_EQ(told_.back(), "hooks dns-mismatch");
  EXPECT_EQ(facts_.back().answered.ipv4, "198.51.100.9");
  EXPECT_EQ(facts_.back().pushed.ipv4, "192.0.2.1");
  // The same address again, sent because the heal dropped its cache entry.
  const int sentBefore = client_->sent;
  ASSERT_TRUE(cycles_->run(cancel_.context(), due));
  EXPECT_EQ(client_->sent, sentBefore + 1);
}

}  // namespace
}  // namespace ombrelyte
