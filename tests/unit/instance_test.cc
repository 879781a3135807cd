/*
 * Checks how a command name and its remaining arguments become a target: the instance, the
 * configuration and state directories that go with it, and the base they were derived from. Two
 * tables drive chooseTarget() against a fresh temporary directory, one with argument lists it
 * accepts, the other with refusals compared by exit code and full message. The last test maps an
 * instance name to the systemd unit that runs it.
 */
#include "cli/instance.h"

#include <gtest/gtest.h>

#include "cli/configure.h"
#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

TEST(ChooseTargetTest, ReadsTheOptionAsTheCommandReadsItsArguments) {
  test::TempDir dir;
  // The two directories differ, so a result that mixed up configuration and state would fail the
  // comparisons below.
  const Locations base{.configDir = dir.path(), .stateDir = dir.path() + "/state"};
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> rest;
    std::string instance;
  };
  // An option that takes a value consumes the next word whatever it looks like. In {"--interval",
  // "--instance", "x"} the interval's value is "--instance", so no instance is chosen, and the
  // stray "x" is no error at this stage.
  const Case cases[] = {
      {"none", "status", {}, ""},
      {"first", "configure", {"--instance", "vpn", "--ipv6"}, "vpn"},
      {"last wins", "configure", {"--instance", "a", "--instance", "vpn"}, "vpn"},
      {"after other options", "configure", {"--no-ipv4", "--instance", "vpn"}, "vpn"},
      {"a host name value is no option", "configure", {"--hostname", "--instance"}, ""},
      {"an interval value is no option", "configure", {"--interval", "--instance", "x"}, ""},
      {"a host name, then the option",
       "configure",
       {"--hostname", "h", "--instance", "vpn"},
       "vpn"},
  };
  for (const Case& c : cases) {
    const auto target = chooseTarget(c.command, c.rest, base);
    ASSERT_TRUE(target) << c.name << ": " << target.error().message;
    EXPECT_EQ(target->instance, c.instance) << c.name;
    // For "vpn" both directories gain "/instances/vpn"; without an instance they stay the base
    // directories.
    const std::string suffix = c.instance.empty() ? "" : "/instances/" + c.instance;
    EXPECT_EQ(target->locations.configDir, dir.path() + suffix) << c.name;
    EXPECT_EQ(target->locations.stateDir, dir.path() + "/state" + suffix) << c.name;
    EXPECT_EQ(target->base.configDir, dir.path()) << c.name;
  }
}

TEST(ChooseTargetTest, UsageErrorsAndUnknownInstances) {
  test::TempDir dir;
  const Locations base{.configDir = dir.path(), .stateDir = dir.path()};
  struct Case {
    const char* command;
    std::vector<std::string> rest;
    int exitCode;
    std::string message;
  };
  const std::string refused =
      "Ungültiger Instanzname: „../x“ — erlaubt sind Buchstaben, Ziffern und : _ . - \\ "
      "(höchstens 230 Zeichen, nicht mit . am Anfang).";
  // Bad usage exits with 64, and for configure the usage line follows the message. A well-formed
  // name whose folder does not exist exits with 1 instead. "../x" gets 64, so the name is judged
  // before any folder is missed.
  const Case cases[] = {
      {"status", {"--instance"}, 64, "--instance braucht einen Namen."},
      {"configure",
       {"--instance"},
       64,
       "--instance braucht einen Namen.\n" + std::string(kConfigureUsageLine)},
      {"once", {"--instance", "../x"}, 64, refused},
      {"configure", {"--instance", "../x"}, 64, refused + "\n" + std::string(kConfigureUsageLine)},
      {"run",
       {"--instance", "vpn"},
       1,
       "Unbekannte Instanz „vpn“: " + dir.path() +
           "/instances/vpn gibt es nicht — anlegen mit 'sudo ombrelyte-client configure "
           "--instance vpn'."},
  };
  for (const Case& c : cases) {
    const auto target = chooseTarget(c.command, c.rest, base);
    ASSERT_FALSE(target) << c.command;
    EXPECT_EQ(target.error().exitCode, c.exitCode) << c.command;
    EXPECT_EQ(target.error().message, c.message) << c.command;
  }
  // configure makes what does not exist yet.
  EXPECT_TRUE(chooseTarget("configure", {"--instance", "vpn"}, base));
}

TEST(ServiceUnitTest, NamesTheTemplatesInstance) {
  // Without an instance the plain unit is meant; a name goes between the template's "@" and
  // ".service".
  EXPECT_EQ(serviceUnitOf(""), "ombrelyte-client.service");
  EXPECT_EQ(serviceUnitOf("vpn"), "ombrelyte-client@vpn.service");
}

}  // namespace
}  // namespace ombrelyte::cli
