/*
 * Pins the text shown for an API key, a time, the DNS record check and the hook directory. The
 * functions under test take their data as arguments and return finished text, so the tests compare
 * whole strings, line feeds included. Times appear in the local zone, which is state of the
 * process: FormatTimeTest remembers TZ before each test, the tests choose a zone with useZone, and
 * TearDown puts the old one back.
 */
#include "cli/status_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace ombrelyte::cli {
namespace {

TEST(MaskApiKeyTest, NeverShowsTheWholeKey) {
  struct Case {
    std::string key;
    std::string shown;
  };
  // A key is shown in part only if it starts with "ombrel_" and is longer than the 11 bytes shown,
  // the prefix and four more. The 23-byte key therefore gives the same text as the 12-byte one,
  // and its length stays hidden.
  const Case cases[] = {
      {"", "(leer)"},
      {"ombrel_", "(gesetzt)"},          // 7 bytes: the prefix alone
      {"ombrel_abcd", "(gesetzt)"},      // 11 bytes would be shown whole
      {"ombrel_abcde", "ombrel_abcd…"},  // 12 bytes
      {"ombrel_abcdefghijklmnop", "ombrel_abcd…"},
      {"secretpassword", "(gesetzt)"},   // no prefix
      {"OMBREL_abcdefgh", "(gesetzt)"},  // prefix is case-sensitive
      {" ombrel_abcdefgh", "(gesetzt)"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskApiKey(c.key), c.shown) << "key '" << c.key << "'";
}

class FormatTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    // A copy, because useZone calls setenv, after which the pointer from getenv may no longer
    // hold. hadTz_ tells an unset variable from an empty one.
    if (hadTz_) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      ::setenv("TZ", oldTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void useZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(FormatTimeTest, ShowsTheInstantInLocalTime) {
  // 2024-03-07T06:05:09.75Z, carried with an offset that must not matter.
  const auto instant = parseRfc3339("2024-03-07T09:05:09.75+03:00");
  ASSERT_TRUE(instant.has_value());
  // These are POSIX zone texts, whose sign is the reverse of the usual offset: XYZ-2 is UTC+2 and
  // XYZ7 is UTC-7. They need no zone database on the machine.
  useZone("UTC0");
  // The fraction is cut off, not rounded: 09.75 seconds show as 09.
  EXPECT_EQ(formatTime(instant), "2024-03-07 06:05:09");
  useZone("XYZ-2");  // two hours east of UTC
  EXPECT_EQ(formatTime(instant), "2024-03-07 08:05:09");
  useZone("XYZ7");  // seven hours west: the day before
  EXPECT_EQ(formatTime(instant), "2024-03-06 23:05:09");
}

TEST_F(FormatTimeTest, DashForNone) { EXPECT_EQ(formatTime(std::nullopt), "—"); }

TEST_F(FormatTimeTest, TheRecordCheckBlockSaysWhatTheServersAnsweredAndWhetherItMatches) {
  useZone("UTC0");
  const auto checked = parseRfc3339("2026-12-18T00:10:00Z");
  const RecordCheckRecord base{.hostname = "home.dyn.example",
                               .verdict = RecordVerdict::kMatch,
                               .ipv4 = "203.0.113.7",
                               .ipv6 = "2001:db8::7",
                               .error = "",
                               .checkedAt = checked,
                               .lastPushAt = std::nullopt};
  const PushedAddresses pushed{.ipv4 = "203.0.113.7", .ipv6 = "2001:db8::7"};
  // The end of the status line and the time below it. A block that says "noch nicht geprüft" has
  // neither an answer nor a time.
  const std::string when = "\n  geprüft:  2026-12-18 00:10:00\n";
  struct Case {
    std::string name;
    std::optional<RecordCheckRecord> record;
    std::string block;
    // The families the block speaks about, both unless a case says otherwise.
    FamilySwitches shown = {.ipv4 = true, .ipv6 = true};
    // The families whose leftover record the block should point out. Here true means switched off,
    // so IPv6 being off is {ipv4 = false, ipv6 = true}.
    FamilySwitches switchedOff = {};
  };
  const FamilySwitches ipv4Only{.ipv4 = true, .ipv6 = false};
  const FamilySwitches ipv6Off{.ipv4 = false, .ipv6 = true};
  // Changes a copy, so base stays the same for the other cases.
  auto with = [&](auto change) {
    RecordCheckRecord r = base;
    change(r);
    return std::optional(r);
  };
  // A record taken for another host name counts as no check at all, since the block is asked about
  // home.dyn.example.
  const std::vector<Case> cases = {
      {"never checked", std::nullopt, "DNS-Eintrag: (noch nicht geprüft)\n"},
      {"another host name's record", with([](auto& r) { r.hostname = "old.dyn.example"; }),
       "DNS-Eintrag: (noch nicht geprüft)\n"},
      {"a match", base,
       "DNS-Eintrag: [stimmt] home.dyn.example zeigt auf 203.0.113.7 / 2001:db8::7" + when},
      {"a difference names what was pushed", with([](auto& r) {
         // Only IPv4 differs here, yet the text lists both answers and both pushed addresses.
         r.verdict = RecordVerdict::kMismatch;
         r.ipv4 = "NXDOMAIN";
       }),
       "DNS-Eintrag: [weicht ab] home.dyn.example zeigt auf NXDOMAIN / 2001:db8::7, gepusht: "
       "203.0.113.7 / 2001:db8::7" +
           when},
      {"unknown with its reason", with([](auto& r) {
         // Without answers the reason takes the place of the addresses, and the time of the check
         // is still shown.
         r.verdict = RecordVerdict::kUnknown;
         r.ipv4 = r.ipv6 = "";
         r.error = "Keine Nameserver für home.dyn.example gefunden.";
       }),
       "DNS-Eintrag: [unbekannt] Keine Nameserver für home.dyn.example gefunden." + when},
      {"a family switched off whose record stays", base,
       "DNS-Eintrag: [stimmt] home.dyn.example zeigt auf 203.0.113.7" + when +
           "  IPv6 ist aus, der AAAA-Eintrag (2001:db8::7) bleibt aber bestehen, bis er beim "
           "Dienst entfernt wird.\n",
       ipv4Only, ipv6Off},
      {"a difference only in a family switched off is no difference shown", with([](auto& r) {
         r.verdict = RecordVerdict::kMismatch;
         r.ipv6 = "2001:db8::99";
       }),
       "DNS-Eintrag: [stimmt] home.dyn.example zeigt auf 203.0.113.7" + when +
           "  IPv6 ist aus, der AAAA-Eintrag (2001:db8::99) bleibt aber bestehen, bis er beim "
           "Dienst entfernt wird.\n",
       ipv4Only, ipv6Off},
      {"a family switched off without a record", with([](auto& r) { r.ipv6 = "NODATA"; }),
       "DNS-Eintrag: [stimmt] home.dyn.example zeigt auf 203.0.113.7" + when, ipv4Only, ipv6Off},
      {"no answer for the families shown", with([](auto& r) { r.ipv4 = ""; }),
       "DNS-Eintrag: (noch nicht geprüft)\n", ipv4Only},
  };
  // In the last two cases NODATA is no address, so no note about a remaining record follows, and
  // an empty answer for the only family shown reads as not checked despite the stored kMatch.
  for (const Case& c : cases) {
    EXPECT_EQ(recordCheckBlock(c.record, "home.dyn.example", pushed, c.shown, c.switchedOff),
              c.block)
        << c.name;
  }
}

}  // namespace
}  // namespace ombrelyte::cli

namespace ombrelyte::cli {
namespace {

TEST(HooksReportTest, ListsWhatRunsAndWhatIsSkippedWithItsReason) {
  using Dir = HookDirScan::Dir;
  const std::string dir = "/etc/ombrelyte/hooks.d";
  // A missing, an empty and a refused directory all mean that no hook runs, but each has its own
  // text. The reason for a refusal comes from the scan.
  EXPECT_EQ(hooksReport(dir, {.dir = Dir::kMissing}),
            "Hooks: keine (/etc/ombrelyte/hooks.d fehlt)\n");
  EXPECT_EQ(hooksReport(dir, {.dir = Dir::kUsable}),
            "Hooks: keine (/etc/ombrelyte/hooks.d ist leer)\n");
  EXPECT_EQ(hooksReport(dir, {.dir = Dir::kRefused, .refusal = "gehört nicht root"}),
            "Hooks: keine — /etc/ombrelyte/hooks.d übersprungen: gehört nicht root\n");
  // The second name holds an ESC byte. It is printed as the four characters \x1b, so a file name
  // cannot send control sequences to the terminal.
  HookDirScan scan{.dir = Dir::kUsable,
                   .skipped = {{"50-heartbeat.dpkg-old", "Name nicht zulässig"},
                               {"x\x1b", "keine reguläre Datei"}}};
  scan.hooks.push_back({.name = "10-wireguard"});
  scan.hooks.push_back({.name = "50-heartbeat"});
  EXPECT_EQ(hooksReport(dir, scan),
            "Hooks: /etc/ombrelyte/hooks.d\n"
            "  10-wireguard\n"
            "  50-heartbeat\n"
            "  ⚠ übersprungen: 50-heartbeat.dpkg-old — Name nicht zulässig\n"
            "  ⚠ übersprungen: x\\x1b — keine reguläre Datei\n");
}

}  // namespace
}  // namespace ombrelyte::cli
