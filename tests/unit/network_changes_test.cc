#include "core/network_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_network.h"
#include "support/log_recorder.h"

namespace ombrelyte {
namespace {

// The daemon's tests run NetworkChanges inside the loop (what counts, the budget, the
// warnings); this checks the two calls around a cycle on their own.
TEST(NetworkChangesTest, EachCycleSeesWhatWasAnnouncedBeforeItAndItsLineNamesTheFirstGateway) {
  test::LogRecorder rec;
  test::FakeClock clock;
  auto ownedWatch = std::make_unique<test::FakeWatch>();
  test::FakeWatch& watch = *ownedWatch;
  test::FakeListener* listener = nullptr;
  NetworkChanges changes(rec.log(), clock, std::move(ownedWatch),
                         [&listener]() -> Result<std::unique_ptr<net::AnnouncementListener>> {
                           auto l = std::make_unique<test::FakeListener>();
                           listener = l.get();
                           return l;
                         });
  ASSERT_NE(listener, nullptr);

  // A kernel change, then two gateways': the cycle's line names the first gateway.
  watch.announce();
  EXPECT_TRUE(changes.takeChange());
  listener->hear({192, 0, 2, 1});
  listener->hear({192, 0, 2, 254});
  EXPECT_TRUE(changes.takeChange());
  changes.cycleStarts(CycleReason::kChange);
  // What came in just before a cycle starts is that cycle's: the kernel's line, and nothing
  // left for the wait after it.
  watch.announce();
  changes.cycleStarts(CycleReason::kChange);
  EXPECT_FALSE(changes.takeChange());
  // A regular cycle takes what waits as well, without a line of its own.
  listener->hear({192, 0, 2, 1});
  changes.cycleStarts(CycleReason::kRegular);
  EXPECT_FALSE(changes.takeChange());
  EXPECT_EQ(rec.lines,
            (std::vector<std::string>{
                "INFO Router 192.0.2.1 meldet eine neue öffentliche Adresse — Zyklus wird "
                "vorgezogen.",
                "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen."}));
}

}  // namespace
}  // namespace ombrelyte
