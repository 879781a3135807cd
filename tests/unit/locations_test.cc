/*
 * Checks which names an instance may have, which paths follow from one, and which instances are
 * found on disk. The name rule is tested by itself first. forInstance() then either returns
 * locations below both base directories or refuses the name, and instances() is run on a real
 * folder that mixes entries to list with entries to skip.
 */
#include "core/locations.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

TEST(InstanceNameTest, TakesWhatAUnitNameHoldsUnescapedAndNothingThatLeavesTheFolder) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Only a leading dot is refused, so "a..b" passes while ".." does not. The length limit lies
  // between 230 and 231. The name with a NUL is given its length of 8, because a plain literal
  // would end at the NUL and test the valid name "nul".
  const Case cases[] = {
      {"vpn", true},
      {"home.example.net", true},
      {"a-b_c:d", true},
      {"my\\x20vpn", true},  // systemd-escape's form of "my vpn"
      {"a..b", true},
      {std::string(230, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"../etc", false},
      {"/abs", false},
      {"my vpn", false},
      {"tab\there", false},
      {"line\nfeed", false},
      {std::string("nul\0byte", 8), false},
      {"\x7f", false},
      {"\xc3\xa4", false},  // not in a unit name without escaping
      {std::string(231, 'x'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNameOfInstance(c.name), c.valid) << c.name;
}

TEST(InstanceLocationsTest, AreInstancesFoldersBelowBothBaseDirectories) {
  // The trailing slash must not be doubled in the results, and a relative base must stay relative.
  const Locations base{.configDir = "/srv/conf/", .stateDir = "state"};
  const auto vpn = base.forInstance("vpn");
  ASSERT_TRUE(vpn);
  EXPECT_EQ(vpn->configFile(), "/srv/conf/instances/vpn/config.json");
  EXPECT_EQ(vpn->hooksDir(), "/srv/conf/instances/vpn/hooks.d");
  EXPECT_EQ(vpn->addressCacheFile(), "state/instances/vpn/ipstate.json");
  EXPECT_EQ(vpn->statusFile(), "state/instances/vpn/status.json");
  EXPECT_EQ(vpn->recordCheckFile(), "state/instances/vpn/dnscheck.json");
  EXPECT_EQ(base.instancesDir(), "/srv/conf/instances");
}

TEST(InstanceLocationsTest, RefusedNameIsAnErrorThatShowsItSafely) {
  const Locations base{.configDir = "/etc/ombrelyte", .stateDir = "/var/lib/ombrelyte"};
  // The escape byte has to appear as the four characters \x1b, so that printing the message does
  // not send the terminal a control sequence.
  const auto bad = base.forInstance("..\x1b[2J");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message,
      "Ungültiger Instanzname: „..\\x1b[2J“ — erlaubt sind Buchstaben, Ziffern und : _ . - \\ "
      "(höchstens 230 Zeichen, nicht mit . am Anfang).");
}

TEST(InstanceListTest, NamesOnlyFoldersWithNamesAnInstanceMayHaveInByteOrder) {
  test::TempDir dir;
  const Locations base{.configDir = dir.path(), .stateDir = dir.path()};
  EXPECT_TRUE(base.instances().empty());  // no instances folder at all
  const std::string folder = base.instancesDir();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // Created out of order, so the sorted result cannot come from creation order. "Home" comes first
  // because in byte order capitals precede small letters.
  for (const char* name : {"vpn", "Home", "b-2", ".hidden", "with space"}) {
    ASSERT_EQ(::mkdir((folder + "/" + name).c_str(), 0755), 0) << name;
  }
  // The name would be valid, but this is a plain file and must not be listed.
  dir.write("instances/notes", "not an instance\n");
  // The relative link leads to the vpn folder beside it. A link to a folder counts as an instance
  // under the link's own name.
  ASSERT_EQ(::symlink("vpn", (folder + "/alias").c_str()), 0);
  EXPECT_EQ(base.instances(), (std::vector<std::string>{"Home", "alias", "b-2", "vpn"}));
}

}  // namespace
}  // namespace ombrelyte
