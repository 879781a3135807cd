/*
 * Checks how the config and state file locations follow two environment variables, and how path
 * strings are normalised. The first case changes the process environment step by step, so the
 * order of its calls matters, and it unsets both variables before its last lookup.
 */
#include <stdlib.h>

#include <gtest/gtest.h>
#include <utility>

#include "base/path.h"
#include "core/locations.h"

namespace ombrelyte {
namespace {

TEST(PathsTest, EnvironmentAndJoining) {
  ::setenv("OMBRELYTE_CONFIG_DIR", "   ", 1);
  // A value made only of blanks counts as no value, so the default directory applies.
  EXPECT_EQ(Locations::fromEnvironment().configFile(), "/etc/ombrelyte/config.json");
  ::setenv("OMBRELYTE_CONFIG_DIR", " /tmp/conf ", 1);
  EXPECT_EQ(Locations::fromEnvironment().configFile(), "/tmp/conf/config.json");
  ::setenv("OMBRELYTE_STATE_DIR", "/srv/state/", 1);
  const Locations moved = Locations::fromEnvironment();
  EXPECT_EQ(moved.addressCacheFile(), "/srv/state/ipstate.json");
  EXPECT_EQ(moved.statusFile(), "/srv/state/status.json");
  EXPECT_EQ(moved.configFile(), "/tmp/conf/config.json");
  ::setenv("OMBRELYTE_STATE_DIR", "rel//./a/../state", 1);
  // A relative value stays relative but is normalised: the empty and dot parts go, then a/..
  // cancels out, leaving rel/state.
  EXPECT_EQ(Locations::fromEnvironment().addressCacheFile(), "rel/state/ipstate.json");
  ::unsetenv("OMBRELYTE_CONFIG_DIR");
  ::unsetenv("OMBRELYTE_STATE_DIR");
  EXPECT_EQ(Locations::fromEnvironment().statusFile(), "/var/lib/ombrelyte/status.json");
  // Resolved once: a later change of the environment does not move them.
  EXPECT_EQ(moved.statusFile(), "/srv/state/status.json");
}

TEST(PathsTest, CleanPath) {
  // A leading .. is kept in a relative path but dropped at the root: a/../.. becomes .. while
  // /../x becomes /x.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {"/", "/"},      {"a//b/", "a/b"},  {"/a/./b/../c", "/a/c"},
      {"../x", "../x"}, {"/../x", "/x"}, {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(parentDir("config.json"), ".");
  EXPECT_EQ(parentDir("/etc/ombrelyte/config.json"), "/etc/ombrelyte");
}

}  // namespace
}  // namespace ombrelyte
