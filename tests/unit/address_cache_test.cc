/*
 * Checks the cache of last pushed addresses through its JSON file: what it loads, when it asks for
 * an update, and what record() and forget() write back. Each test, and each table row that touches
 * a file, works in a fresh temporary directory, so no state leaks between them. An empty address
 * means that the family is absent or not asked about.
 */
#include "core/address_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using test::TempDir;

TEST(AddressCacheTest, LoadsWhatTheFileHoldsAndNothingFromBrokenFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nothing: no file at all
    std::string ipv4, ipv6;
  };
  // One bad value spoils the whole file: the "wrong value type" row has a good ipv4, yet neither
  // address is loaded. The 200000 open brackets would exhaust the stack of a parser that recurses
  // without a limit.
  const Case cases[] = {
      {"missing file", std::nullopt, "", ""},
      {"empty file", "", "", ""},
      {"not JSON", "203.0.113.7", "", ""},
      {"not an object", "[\"203.0.113.7\"]", "", ""},
      {"wrong value type", R"({"ipv4":"203.0.113.7","ipv6":6})", "", ""},
      {"deep nesting", std::string(200000, '['), "", ""},
      {"only ipv4", R"({"ipv4":"203.0.113.7"})", "203.0.113.7", ""},
      {"both, keys in any case, unknown keys ignored",
       R"({"IPV6":"2001:db8::1","Ipv4":"203.0.113.7","other":{"x":1}})", "203.0.113.7",
       "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) test::writeRaw(dir.file("ipstate.json"), *c.file);
    auto cache = AddressCache(dir.file("ipstate.json"));
    EXPECT_EQ(cache.addresses().ipv4, c.ipv4);
    EXPECT_EQ(cache.addresses().ipv6, c.ipv6);
    // An address with nothing remembered for its family counts as changed.
    if (c.ipv4.empty()) {
      EXPECT_TRUE(cache.needsUpdate("198.51.100.1", ""));
    }
  }
}

TEST(AddressCacheTest, NeedsUpdateComparesIgnoringCaseWithoutNormalising) {
  TempDir dir;
  test::writeRaw(dir.file("ipstate.json"), R"({"ipv4":"203.0.113.7","ipv6":"2001:DB8::1"})");
  auto cache = AddressCache(dir.file("ipstate.json"));
  struct Case {
    std::string ipv4, ipv6;
    bool want;
  };
  // Addresses are compared as text: 2001:db8::1 matches the stored 2001:DB8::1, but 2001:db8:0::1,
  // the same address spelt otherwise, asks for an update. An empty argument is skipped, and one
  // changed family is enough.
  const Case cases[] = {
      {"203.0.113.7", "", false},
      {"203.0.113.8", "", true},
      {"", "2001:db8::1", false},
      {"", "2001:db8:0::1", true},
      {"203.0.113.7", "2001:db8::1", false},
      {"203.0.113.7", "2001:db8::2", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.needsUpdate(c.ipv4, c.ipv6), c.want) << c.ipv4 << " / " << c.ipv6;
  }
}

TEST(AddressCacheTest, RecordKeepsTheOtherFamilyAndWritesTheCompactFile) {
  struct Case {
    std::string name;
    std::string before;
    std::string ipv4, ipv6;
    std::string file;
  };
  // An empty address leaves what is remembered for its family alone. An empty `before` means that
  // no file exists yet.
  const Case cases[] = {
      {"first IPv4", "", "203.0.113.7", "", R"({"ipv4":"203.0.113.7"})"},
      {"IPv6 only keeps IPv4", R"({"ipv4":"203.0.113.7"})", "", "2001:db8::1",
       R"({"ipv4":"203.0.113.7","ipv6":"2001:db8::1"})"},
      {"nothing recorded rewrites the state", R"({"ipv6":"2001:db8::1"})", "", "",
       R"({"ipv6":"2001:db8::1"})"},
      {"nothing remembered gives an empty object", "", "", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("ipstate.json");
    if (!c.before.empty()) test::writeRaw(path, c.before);
    auto cache = AddressCache(path);
    cache.record(c.ipv4, c.ipv6);
    EXPECT_EQ(test::readFile(path).value_or(""), c.file);
    // The mode is checked both for files that record() creates and for ones that were there
    // before.
    EXPECT_EQ(test::fileMode(path), 0600);
    EXPECT_FALSE(cache.needsUpdate(c.ipv4, c.ipv6));
  }
}

TEST(AddressCacheTest, ForgetDropsOnlyTheFamilyAskedForAndItsAddressIsPushedAgain) {
  TempDir dir;
  const std::string path = dir.file("ipstate.json");
  AddressCache cache(path);
  cache.record("203.0.113.7", "2001:db8::7");
  // The flags are IPv4, then IPv6.
  cache.forget(true, false);
  EXPECT_EQ(test::readFile(path).value_or(""), R"({"ipv6":"2001:db8::7"})");
  EXPECT_TRUE(cache.needsUpdate("203.0.113.7", "2001:db8::7"));
  // With IPv4 left out, the remembered IPv6 address still counts as pushed.
  EXPECT_FALSE(cache.needsUpdate(std::nullopt, "2001:db8::7"));
}

TEST(AddressCacheTest, RecordedStateSurvivesANewCache) {
  TempDir dir;
  // Nothing here creates the state directory, so record() has to.
  const std::string path = dir.file("state/ipstate.json");
  // This cache is gone at the end of the statement, so the next one can learn the addresses from
  // the file alone.
  AddressCache(path).record("203.0.113.7", "2001:db8::7");
  auto again = AddressCache(path);
  EXPECT_EQ(again.addresses().ipv4, "203.0.113.7");
  EXPECT_EQ(again.addresses().ipv6, "2001:db8::7");
}

TEST(AddressCacheTest, EmptyPathRemembersInMemoryOnly) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The process moves into the empty directory so that a file written under a relative name would
  // show up there. It moves back before the directory is removed.
  std::filesystem::current_path(dir.path());
  auto cache = AddressCache("");
  cache.record("203.0.113.7", "");
  EXPECT_EQ(cache.addresses().ipv4, "203.0.113.7");
  EXPECT_FALSE(cache.needsUpdate("203.0.113.7", ""));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::filesystem::current_path(cwd);
}

TEST(AddressCacheTest, UnwritableDirectoryKeepsTheStateInMemory) {
  TempDir dir;
  test::writeRaw(dir.file("blocker"), "");
  // A regular file where the directory should be: every write fails.
  auto cache = AddressCache(dir.file("blocker/ipstate.json"));
  // The failed write must neither throw nor undo the change in memory.
  cache.record("203.0.113.7", "");
  EXPECT_EQ(cache.addresses().ipv4, "203.0.113.7");
}

}  // namespace
}  // namespace ombrelyte
