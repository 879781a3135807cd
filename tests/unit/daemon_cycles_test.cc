#include "core/daemon_cycles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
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
using std::chrono::seconds;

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
    if (replies.empty()) return parseUpdateResponse("good");
    const std::string reply = replies.front();
    replies.pop_front();
    return parseUpdateResponse(reply);
  }
  std::deque<std::string> replies;
  int sent = 0;
};

// The daemon's cycles on the fake clock, with what they write and post recorded in one list,
// in order: "record <state>" and "hooks <event> …".
class DaemonCyclesTest : public ::testing::Test {
 protected:
  void start(DaemonCycleParts parts = {}, std::int64_t interval = 5) {
    Config config = defaultConfig();
    config.hostname = "home.example.net";
    config.apiKey = "ombrel_secret";
    config.updateIntervalMinutes = interval;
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
    cycles_ = std::make_unique<DaemonCycles>(config, std::move(parts), *clock_, rec_.log(), [this] {
      if (draws_.empty()) return 0.25;
      const double draw = draws_.front();
      draws_.pop_front();
      return draw;
    });
  }

  // A watch whose announcements the test makes, kept in watch_.
  NetworkChanges::Watch fakeWatch() {
    auto w = std::make_unique<test::FakeWatch>();
    watch_ = w.get();
    return w;
  }

  // Runs a cycle for `due` with `during` inside its discovery.
  void runWith(DueCycle due, std::function<void()> during = {}) {
    discovery_->during = std::move(during);
    ASSERT_TRUE(cycles_->run(cancel_.context(), due));
    discovery_->during = nullptr;
  }

  // A watch and a listener whose announcements the test makes, kept in watch_ and listener_.
  DaemonCycleParts announcing() {
    return {.watch = fakeWatch(),
            .listen = [this]() -> Result<std::unique_ptr<net::AnnouncementListener>> {
              auto l = std::make_unique<test::FakeListener>();
              listener_ = l.get();
              return l;
            }};
  }

  std::size_t linesSaying(const std::string& line) const {
    return std::count(rec_.lines.begin(), rec_.lines.end(), line);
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
  test::FakeWatch* watch_ = nullptr;
  test::FakeListener* listener_ = nullptr;
  std::unique_ptr<DaemonCycles> cycles_;
  // The draws of the cycles' random source in turn; a quarter once they are used up.
  std::deque<double> draws_;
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

TEST_F(DaemonCyclesTest, TheBackOffIsTheLongerOfTheIntervalAndThirtyMinutes) {
  struct Case {
    std::int64_t interval;
    minutes wait;
    std::string text;
  };
  for (const Case& c : {Case{1, minutes(30), "30m0s"}, Case{30, minutes(30), "30m0s"},
                        Case{60, minutes(60), "1h0m0s"}}) {
    SCOPED_TRACE(c.interval);
    start({}, c.interval);
    client_->replies = {"notfqdn"};
    ASSERT_TRUE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
    EXPECT_EQ(rec_.lines.back(), "ERROR Fataler Fehler — nächster Versuch in " + c.text +
                                     ": Hostname ist kein gültiger FQDN.");
    EXPECT_EQ(cycles_->plan().until - clock_->steadyNow(), c.wait);
  }
}

TEST_F(DaemonCyclesTest, ADifferenceStartsACycleLongBeforeALongInterval) {
  start({.openDns =
             [this] {
               return std::make_unique<test::FakeDns>(
                   [](const std::string& name, net::AddressType) {
                     return std::optional(test::addressesOf(name, {"198.51.100.9"}));
                   },
                   [this] { return clock_->steadyNow(); });
             }},
        120);
  ASSERT_TRUE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
  // The first push is never confirmed; the hourly check at a quarter past and its second look
  // a minute later find the difference, and the cycle follows at once.
  const DueCycle due = waitForDue();
  EXPECT_EQ(due.reason, CycleReason::kRecordHeal);
  EXPECT_EQ(sinceStart(), minutes(16));
  EXPECT_EQ(std::ranges::count_if(rec_.lines,
                                  [](const std::string& l) {
                                    return l.starts_with(
                                        "WARN DNS-Eintrag von home.example.net weicht ab: die "
                                        "zuständigen Nameserver antworten 198.51.100.9, gepusht "
                                        "war 192.0.2.1");
                                  }),
            1);
}

const std::string kBroughtForward = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen.";

TEST_F(DaemonCyclesTest, AChangeBringsTheCycleForwardOnceItsBurstSettled) {
  // Announcements made during a cycle are there when its wait begins. The burst after the
  // first cycle goes on through the first settling wait, and its spread (drawn once, a
  // quarter of 10 s) after each announcement; the second change-started cycle would be
  // due 2 s after its change, but waits for 30 s after the first. After each change-started
  // cycle the regular one comes the drawn share of the interval later.
  draws_ = {0.25, 0.5, 0.0, 0.1};
  start({.watch = fakeWatch()});
  const auto announce = [this] { watch_->announce(); };
  runWith({.reason = CycleReason::kRegular}, announce);
  clock_->onWait = [this](std::size_t n) {
    if (n == 1) watch_->announce();
  };
  DueCycle due = waitForDue();
  EXPECT_EQ(due.reason, CycleReason::kChange);
  runWith(due, announce);
  due = waitForDue();
  EXPECT_EQ(due.reason, CycleReason::kChange);
  runWith(due);
  EXPECT_EQ(waitForDue().reason, CycleReason::kRegular);
  const auto settled = std::chrono::milliseconds(4500);
  EXPECT_EQ(clock_->spans(),
            (std::vector<SteadyTime::duration>{settled, settled, seconds(30), seconds(30)}));
  EXPECT_EQ(linesSaying(kBroughtForward), 2u);
}

TEST_F(DaemonCyclesTest, ABurstThatNeverSettlesHoldsTheCycleOffForTenSecondsAtMost) {
  // A change during the first cycle, then one at the end of every settling wait; no spread.
  draws_ = {0.0};
  start({.watch = fakeWatch()});
  runWith({.reason = CycleReason::kRegular}, [this] { watch_->announce(); });
  clock_->onWait = [this](std::size_t) { watch_->announce(); };
  const DueCycle due = waitForDue();
  EXPECT_EQ(due.reason, CycleReason::kChange);
  const std::vector<SteadyTime::duration> spans = clock_->spans();
  EXPECT_EQ(std::accumulate(spans.begin(), spans.end(), SteadyTime::duration{}), seconds(10));
  clock_->onWait = nullptr;
  runWith(due);
  EXPECT_EQ(linesSaying(kBroughtForward), 1u);
}

TEST_F(DaemonCyclesTest, NeitherAnnouncementsThatChangeNothingNorAnyDuringTheBackOffBringACycle) {
  // The change during the refused cycle waits out the back-off and is taken by the next
  // cycle; the one after it changes nothing.
  start({.watch = fakeWatch()});
  client_->replies = {"badauth"};
  runWith({.reason = CycleReason::kRegular}, [this] { watch_->announce(); });
  clock_->onWait = [this](std::size_t n) {
    if (n != 2) return;
    watch_->counts = false;
    watch_->announce();
  };
  for (int cycle = 0; cycle < 2; ++cycle) {
    const DueCycle due = waitForDue();
    EXPECT_EQ(due.reason, CycleReason::kRegular);
    runWith(due);
  }
  EXPECT_EQ(waitForDue().reason, CycleReason::kRegular);
  EXPECT_EQ(clock_->waits(), (std::vector<minutes>{minutes(30), minutes(5), minutes(5)}));
  EXPECT_EQ(linesSaying(kBroughtForward), 0u);
}

TEST_F(DaemonCyclesTest, AWatchThatCannotOpenOrReadWarnsOnceAndTheIntervalGoesOn) {
  const std::string warning =
      "WARN Netzwerkänderungen werden nicht beobachtet (socket(netlink): Operation not "
      "permitted) — Zyklen nur im Intervall.";
  struct Case {
    std::string name;
    bool opens;
  };
  for (const Case& c : {Case{"cannot open", false}, Case{"fails on reading", true}}) {
    SCOPED_TRACE(c.name);
    rec_.lines.clear();
    clock_ = std::make_shared<test::FakeClock>();
    start({.watch = c.opens ? fakeWatch() : fail("socket(netlink): Operation not permitted")});
    ASSERT_TRUE(cycles_->run(cancel_.context(), {.reason = CycleReason::kRegular}));
    // Reading fails at the first change; no more waits on the descriptor.
    clock_->onWait = [this, c](std::size_t n) {
      if (!c.opens || n != 1) return;
      watch_->error = "socket(netlink): Operation not permitted";
      watch_->announce();
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
      const DueCycle due = waitForDue();
      EXPECT_EQ(due.reason, CycleReason::kRegular);
      runWith(due);
    }
    EXPECT_EQ(clock_->waits(), (std::vector<minutes>{minutes(5), minutes(5)}));
    EXPECT_EQ(linesSaying(warning), 1u);
    EXPECT_EQ(linesSaying(kBroughtForward), 0u);
  }
}

const std::string kRouterBroughtForward =
    "INFO Router 192.0.2.1 meldet eine neue öffentliche Adresse — Zyklus wird vorgezogen.";
constexpr net::Ipv4Bytes kGateway{192, 0, 2, 1};

TEST_F(DaemonCyclesTest, AGatewaysAnnouncementBringsTheCycleForwardAsAChangeDoes) {
  // The first cycle pushes 192.0.2.1; the gateway then announces another address, and later a
  // PCP ANNOUNCE during the second cycle waits for the spacing of change-started cycles.
  draws_ = std::deque<double>(4, 0.0);
  start(announcing());
  runWith({.reason = CycleReason::kRegular}, [this] {
    listener_->hear(kGateway, net::Ipv4Bytes{203, 0, 113, 3});
  });
  DueCycle due = waitForDue();
  EXPECT_EQ(due.reason, CycleReason::kChange);
  runWith(due, [this] { listener_->hear(kGateway); });
  due = waitForDue();
  EXPECT_EQ(due.reason, CycleReason::kChange);
  runWith(due);
  EXPECT_EQ(waitForDue().reason, CycleReason::kRegular);
  EXPECT_EQ(clock_->spans(),
            (std::vector<SteadyTime::duration>{seconds(2), seconds(30), minutes(5)}));
  EXPECT_EQ(linesSaying(kRouterBroughtForward), 2u);
}

TEST_F(DaemonCyclesTest, WhatIsNoNewsOrComesFromNoGatewayBringsNoCycle) {
  struct Case {
    const char* name;
    net::Ipv4Bytes from;
    std::optional<net::Ipv4Bytes> address;
  };
  const Case cases[] = {
      // The address the first cycle found and pushed.
      {"the confirmed address again", kGateway, net::Ipv4Bytes{192, 0, 2, 1}},
      {"another host on the LAN", {192, 0, 2, 77}, net::Ipv4Bytes{203, 0, 113, 3}},
      {"another host's PCP ANNOUNCE", {192, 0, 2, 77}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.lines.clear();
    clock_ = std::make_shared<test::FakeClock>();
    start(announcing());
    runWith({.reason = CycleReason::kRegular}, [this, c] { listener_->hear(c.from, c.address); });
    const DueCycle due = waitForDue();
    EXPECT_EQ(due.reason, CycleReason::kRegular);
    runWith(due);
    EXPECT_EQ(waitForDue().reason, CycleReason::kRegular);
    EXPECT_EQ(clock_->waits(), (std::vector<minutes>{minutes(5), minutes(5)}));
    EXPECT_EQ(rec_.lines, std::vector<std::string>{});
  }
}

TEST_F(DaemonCyclesTest, AtMostSixCyclesAnHourStartFromAnnouncements) {
  // Every cycle hears a new address; the seventh and eighth announcements within the hour
  // count for nothing, and once the first spent cycle is an hour old, one counts again.
  draws_ = std::deque<double>(32, 0.0);
  start(announcing(), 30);
  DueCycle due{.reason = CycleReason::kRegular};
  for (int i = 0; i < 9; ++i) {
    runWith(due, [this, i] {
      listener_->hear(kGateway, net::Ipv4Bytes{203, 0, 113, static_cast<std::uint8_t>(10 + i)});
    });
    due = waitForDue();
  }
  runWith(due);
  EXPECT_EQ(waitForDue().reason, CycleReason::kRegular);
  EXPECT_EQ(linesSaying(kRouterBroughtForward), 7u);
  // Cycles 2 to 7 came 30 s apart; 8 and 9 waited their interval; 10 came forward again.
  EXPECT_EQ(clock_->waits(),
            (std::vector<minutes>{minutes(0), minutes(0), minutes(0), minutes(0), minutes(0),
                                  minutes(0), minutes(30), minutes(30), minutes(0), minutes(30)}));
}

TEST_F(DaemonCyclesTest, APrivateAddressIsToldOncePerGatewayAndNeverPushed) {
  const net::Ipv4Bytes shared{100, 64, 0, 7};
  start(announcing());
  runWith({.reason = CycleReason::kRegular}, [this, shared] { listener_->hear(kGateway, shared); });
  DueCycle due = waitForDue();
  runWith(due, [this, shared] {
    listener_->hear(kGateway, shared);
    listener_->hear({192, 0, 2, 254}, net::Ipv4Bytes{10, 1, 2, 3});
  });
  due = waitForDue();
  runWith(due);
  const auto told = [this](const std::string& gateway, const std::string& address) {
    return linesSaying("INFO Router " + gateway + " meldet die private Adresse " + address +
                       " (ein weiteres NAT davor) — maßgeblich bleibt die Adresse aus der "
                       "IP-Discovery.");
  };
  EXPECT_EQ(told("192.0.2.1", "100.64.0.7"), 1u);
  EXPECT_EQ(told("192.0.2.254", "10.1.2.3"), 1u);
  // Each says that the gateway's external address changed, so a cycle looks; what it pushes
  // is what discovery found, which it has pushed already.
  EXPECT_EQ(linesSaying(kRouterBroughtForward), 2u);
  EXPECT_EQ(client_->sent, 1);
}

}  // namespace
}  // namespace ombrelyte
