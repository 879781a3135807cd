#include "cli/update_duty.h"

#include <gtest/gtest.h>

#include <map>

#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

// Answers is-enabled and is-active per unit from a table ("" for a unit it does not know,
// nothing at all without systemd); records every call.
struct FakeUnits {
  bool reachable = true;
  std::map<std::string, std::pair<std::string, std::string>> units = {};  // enabled, active
  std::optional<std::string> listing = {};
  std::vector<std::vector<std::string>> calls = {};

  SystemctlRunner runner() {
    return [this](const std::vector<std::string>& args) -> std::optional<std::string> {
      calls.push_back(args);
      if (!reachable) return std::nullopt;
      if (args[0] == "list-units") return listing;
      if (args[0] != "is-enabled" && args[0] != "is-active") return "";
      const auto unit = units.find(args[1]);
      if (unit == units.end()) return args[0] == "is-enabled" ? "not-found\n" : "inactive\n";
      return (args[0] == "is-enabled" ? unit->second.first : unit->second.second) + "\n";
    };
  }
};

TEST(ReleaseCheckerTest, IsThePlainServiceUnlessOnlyInstancesAreInUse) {
  struct Case {
    const char* name;
    FakeUnits units;
    std::vector<std::string> instances;
    std::string checker;
  };
  const std::string plain = "ombrelyte-client.service";
  const Case cases[] = {
      {"no instances", {}, {}, ""},
      {"plain enabled", {.units = {{plain, {"enabled", "inactive"}}}}, {"a", "b"}, ""},
      {"plain started by hand", {.units = {{plain, {"disabled", "active"}}}}, {"a"}, ""},
      {"first enabled instance in name order",
       {.units = {{plain, {"disabled", "inactive"}},
                  {"ombrelyte-client@b.service", {"enabled", "active"}},
                  {"ombrelyte-client@c.service", {"enabled", "active"}}}},
       {"a", "b", "c"},
       "b"},
      {"a running instance counts as in use",
       {.units = {{"ombrelyte-client@c.service", {"disabled", "active"}}}},
       {"a", "b", "c"},
       "c"},
      {"systemd calls none in use", {}, {"a", "b"}, "a"},
      {"no systemd", {.reachable = false}, {"a", "b"}, "a"},
  };
  for (Case c : cases) {
    EXPECT_EQ(releaseChecker(c.instances, c.units.runner()), c.checker) << c.name;
  }
}

TEST(ActiveSiblingsTest, AreTheProgramsActiveUnitsButTheOwnOne) {
  FakeUnits units{.listing =
                      "ombrelyte-client.service     loaded active running Ombrelyte\n"
                      "● ombrelyte-client@a.service loaded active running Ombrelyte\n"
                      "ombrelyte-client@b.service   loaded active running Ombrelyte\n"
                      "other.service                loaded active running Other\n"};
  EXPECT_EQ(activeSiblings("ombrelyte-client@a.service", units.runner()),
            (std::vector<std::string>{"ombrelyte-client.service", "ombrelyte-client@b.service"}));
  EXPECT_EQ(units.calls.front(),
            (std::vector<std::string>{"list-units", "--plain", "--no-legend", "--state=active",
                                      "ombrelyte-client.service", "ombrelyte-client@*.service"}));
  units.reachable = false;
  EXPECT_TRUE(activeSiblings("ombrelyte-client.service", units.runner()).empty());
}

class FixedInstaller final : public selfupdate::Installer {
 public:
  explicit FixedInstaller(bool result) : result_(result) {}
  bool install(const Context&, const selfupdate::UpdateManifest&) override { return result_; }
  void removeLeftovers(const Context&) override {}

 private:
  bool result_;
};

TEST(SiblingRestartTest, OnlyAnInstalledTarballRestartsTheOtherActiveUnits) {
  struct Case {
    const char* name;
    const char* marker;
    bool installed;
    bool restarts;
  };
  const Case cases[] = {
      {"tarball installed", "tarball\n", true, true},
      {"tarball failed", "tarball\n", false, false},
      {"deb: its scripts restart", "deb\n", true, false},
      {"rpm: its scripts restart", "rpm\n", true, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::LogRecorder log;
    FakeUnits units{.listing =
                        "ombrelyte-client.service loaded active running x\n"
                        "ombrelyte-client@vpn.service loaded active running x\n"};
    const auto installer = restartingSiblings(
        std::make_shared<FixedInstaller>(c.installed), dir.write("install-source", c.marker),
        "ombrelyte-client.service", units.runner(), log.log());
    EXPECT_EQ(installer->install(CancelSource().context(), {}), c.installed) << c.name;
    if (c.restarts) {
      EXPECT_EQ(units.calls.back(), (std::vector<std::string>{"--no-block", "try-restart",
                                                              "ombrelyte-client@vpn.service"}))
          << c.name;
      EXPECT_EQ(log.lines, (std::vector<std::string>{
                               "INFO Neue Version auch für ombrelyte-client@vpn.service — "
                               "Neustart angestoßen."}))
          << c.name;
    } else {
      EXPECT_TRUE(units.calls.empty()) << c.name;
      EXPECT_TRUE(log.lines.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace ombrelyte::cli
