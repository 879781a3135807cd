#include "core/network_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_network.h"
#include "support/log_recorder.h"

namespace ombrelyte {
namespace {

using net::Ipv4Bytes;

constexpr Ipv4Bytes kGateway{192, 0, 2, 1};
const std::string kKernelLine = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen.";
const std::string kRouterLine =
    "INFO Router 192.0.2.1 meldet eine neue öffentliche Adresse — Zyklus wird vorgezogen.";
const std::string kWarning =
    "WARN Netzwerkänderungen werden nicht beobachtet (socket(netlink): Operation not "
    "permitted) — Zyklen nur im Intervall.";

// NetworkChanges over a fake watch and listener that the test drives.
class NetworkChangesTest : public ::testing::Test {
 protected:
  NetworkChanges make(NetworkChanges::Watch watch) {
    return NetworkChanges(rec_.log(), clock_, std::move(watch),
                          [this]() -> Result<std::unique_ptr<net::AnnouncementListener>> {
                            ++listens_;
                            auto l = std::make_unique<test::FakeListener>();
                            listener_ = l.get();
                            return l;
                          });
  }
  NetworkChanges make() {
    auto w = std::make_unique<test::FakeWatch>();
    watch_ = w.get();
    return make(std::move(w));
  }

  test::LogRecorder rec_;
  test::FakeClock clock_;
  test::FakeWatch* watch_ = nullptr;
  test::FakeListener* listener_ = nullptr;
  int listens_ = 0;
};

TEST_F(NetworkChangesTest, EachCycleSeesWhatWasAnnouncedBeforeItAndItsLineNamesTheFirstGateway) {
  NetworkChanges changes = make();
  // A kernel change, then a gateway's: the cycle's line names the gateway.
  watch_->announce();
  EXPECT_TRUE(changes.takeChange());
  listener_->hear(kGateway);
  listener_->hear({192, 0, 2, 254});
  EXPECT_TRUE(changes.takeChange());
  changes.cycleStarts(CycleReason::kChange);
  // What came in just before a cycle starts is that cycle's: the kernel's line, then nothing.
  watch_->announce();
  changes.cycleStarts(CycleReason::kChange);
  EXPECT_FALSE(changes.takeChange());
  // A regular cycle has no line of its own, and takes what waits as well.
  listener_->hear(kGateway);
  changes.cycleStarts(CycleReason::kRegular);
  EXPECT_FALSE(changes.takeChange());
  EXPECT_EQ(rec_.lines, (std::vector<std::string>{kRouterLine, kKernelLine}));
}

TEST_F(NetworkChangesTest, AGatewayRepeatingTheAddressTheServiceHasSaysNothingNew) {
  NetworkChanges changes = make();
  changes.cycleEnded({.ipv4 = "203.0.113.3", .ipv6 = ""});
  listener_->hear(kGateway, Ipv4Bytes{203, 0, 113, 3});
  EXPECT_FALSE(changes.takeChange());
  listener_->hear(kGateway, Ipv4Bytes{203, 0, 113, 4});
  EXPECT_TRUE(changes.takeChange());
}

TEST_F(NetworkChangesTest, WithoutAWatchNothingIsHeardAndAFailedOneWarnsOnce) {
  struct Case {
    const char* name;
    bool opens;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{"cannot open", false, {kWarning}}, {"fails to read", true, {kWarning}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.lines.clear();
    listens_ = 0;
    NetworkChanges changes =
        c.opens ? make() : make(std::unexpected(Error{"socket(netlink): Operation not permitted"}));
    if (c.opens) {
      watch_->error = "socket(netlink): Operation not permitted";
      watch_->announce();
      EXPECT_FALSE(changes.takeChange());
    }
    EXPECT_EQ(changes.fds(), (std::array<int, 2>{-1, -1}));
    EXPECT_FALSE(changes.takeChange());
    EXPECT_EQ(rec_.lines, c.lines);
    EXPECT_EQ(listens_, c.opens ? 1 : 0);
  }
  // A null watch: nothing watched, without a word.
  rec_.lines.clear();
  listens_ = 0;
  NetworkChanges none = make(nullptr);
  EXPECT_EQ(none.fds(), (std::array<int, 2>{-1, -1}));
  EXPECT_EQ(listens_, 0);
  EXPECT_TRUE(rec_.lines.empty());
}

}  // namespace
}  // namespace ombrelyte
