/*
 * Checks how a DaemonStatus becomes JSON on disk through StatusFile::write, how load brings it
 * back, and which files load refuses. The tests work in temporary directories and either compare
 * the written text or load it again and compare the fields. updatedAt comes from the clock and
 * daemonVersion from the StatusFile, whatever the record passed in holds. The fixture changes the
 * time zone of the whole process, so its set-up and tear-down belong together.
 */
#include "core/status_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

constexpr const char* kVersion = "1.2.3";

using test::TempDir;
using namespace std::chrono;

ZonedTime at(std::string_view rfc3339) { return parseRfc3339(rfc3339).value(); }

// Loads and writes in a fixed non-UTC zone, so "Z" cannot come from the machine's zone.
class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. The optional keeps
    // an unset TZ apart from an empty one.
    oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take over the changed TZ.
    tzset();
  }
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TempDir dir_;
  std::optional<std::string> oldTz_;
};

TEST_F(StatusFileTest, MinimalRecordHasFourKeysInOrderAndAFinalNewline) {
  const std::string path = dir_.file("status.json");
  DaemonStatus s;
  s.state = "idle";
  s.daemonVersion = "9.9.9";                      // overwritten
  s.updatedAt = at("2001-01-01T00:00:00+05:00");  // overwritten
  // 12:30:05.5 at +02:00 is 10:30:05.5 in UTC. Berlin is two hours ahead in June as well, so local
  // time written by mistake would show as 12:30.
  StatusFile(path, kVersion).write(s, test::FakeClock(at("2024-06-01T12:30:05.5+02:00")));

  // message is written even when empty, while the host name, the addresses and the last success
  // are left out as long as they are unset.
  EXPECT_EQ(test::readFile(path).value(),
            "{\n  \"state\": \"idle\",\n  \"message\": \"\",\n"
            "  \"updatedAt\": \"2024-06-01T10:30:05.5Z\",\n"
            "  \"daemonVersion\": \"" +
                std::string(kVersion) + "\"\n}\n");
  EXPECT_EQ(test::fileMode(path), 0644);
  // The caller's record is not changed.
  EXPECT_EQ(s.daemonVersion, "9.9.9");

  const auto loaded = StatusFile(path, kVersion).load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->updatedAt);
  EXPECT_EQ(loaded->updatedAt->offsetSeconds, 0);
  // Compared as instants, since the loaded time has offset 0 and the expected one +02:00.
  EXPECT_TRUE(loaded->updatedAt->sameInstant(at("2024-06-01T12:30:05.5+02:00")));
}

TEST_F(StatusFileTest, FullRecordRoundTripsAndKeepsTheOffsetOfLastSuccess) {
  const std::string path = dir_.file("status.json");
  DaemonStatus s;
  s.state = "ok";
  s.message = "DynDNS aktualisiert: 192.0.2.7 / 2001:db8::7.";
  s.hostname = "home.example.net";
  s.lastIpv4 = "192.0.2.7";
  s.lastIpv6 = "2001:db8::7";
  s.lastSuccessAt = at("2024-06-01T12:30:05.120000000+02:00");
  StatusFile(path, kVersion).write(s, test::FakeClock());
  const std::string content = test::readFile(path).value();
  // One search text spans three keys, so it fixes their order too. The fraction .120000000 shrinks
  // to .12, and the offset stays +02:00 where updatedAt would be turned to UTC.
  EXPECT_NE(content.find("  \"lastIpv6\": \"2001:db8::7\",\n"
                         "  \"lastSuccessAt\": \"2024-06-01T12:30:05.12+02:00\",\n"
                         "  \"updatedAt\": \""),
            std::string::npos)
      << content;

  const auto loaded = StatusFile(path, kVersion).load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state, s.state);
  EXPECT_EQ(loaded->message, s.message);
  EXPECT_EQ(loaded->hostname, s.hostname);
  EXPECT_EQ(loaded->lastIpv4, s.lastIpv4);
  EXPECT_EQ(loaded->lastIpv6, s.lastIpv6);
  ASSERT_TRUE(loaded->lastSuccessAt);
  EXPECT_TRUE(loaded->lastSuccessAt->sameInstant(*s.lastSuccessAt));
  // Two hours in seconds, 2 * 3600.
  EXPECT_EQ(loaded->lastSuccessAt->offsetSeconds, 7200);
  EXPECT_EQ(loaded->daemonVersion, kVersion);
}

TEST_F(StatusFileTest, TimesAreWrittenWithTrimmedFractionAndZoneForm) {
  struct Case {
    std::string in, out;
  };
  // Trailing zeros of the fraction go, and the dot with them when nothing is left. An offset of
  // +00:00 becomes Z; any other is kept.
  const Case cases[] = {
      {"2024-06-01T10:30:05Z", "2024-06-01T10:30:05Z"},
      {"2024-06-01T10:30:05.000000000Z", "2024-06-01T10:30:05Z"},
      {"2024-06-01T10:30:05.123456789-03:30", "2024-06-01T10:30:05.123456789-03:30"},
      {"2024-06-01T10:30:05.5+00:00", "2024-06-01T10:30:05.5Z"},
  };
  for (const auto& c : cases) {
    DaemonStatus s;
    s.state = "ok";
    s.lastSuccessAt = at(c.in);
    EXPECT_NE(encodeStatus(s).find("\"lastSuccessAt\": \"" + c.out + "\""), std::string::npos)
        << c.in;
  }
}

TEST_F(StatusFileTest, BrokenFilesLoadAsNothing) {
  const std::string valid = R"({"state":"ok","message":"m","updatedAt":"2024-06-01T10:30:05Z"})";
  // Shows that the time in the valid text parses, so a refusal below comes from what that case
  // changes.
  ASSERT_TRUE(parseRfc3339("2024-06-01T10:30:05Z"));
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool loads;
  };
  // One bad time or a state of the wrong type loses the whole record, not just that field. An
  // unknown state word is still text and loads.
  const Case cases[] = {
      {"valid", valid, true},
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"not JSON", "state: ok", false},
      {"updatedAt not RFC 3339", R"({"state":"ok","updatedAt":"2024-06-01 10:30:05"})", false},
      {"lastSuccessAt not RFC 3339", R"({"state":"ok","lastSuccessAt":"gestern"})", false},
      {"state not a text", R"({"state":1})", false},
      {"unknown state word is kept", R"({"state":"sleepy"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, or "missing" would find the file of the case before it.
    TempDir dir;
    if (c.file) test::writeRaw(dir.file("status.json"), *c.file);
    EXPECT_EQ(StatusFile(dir.file("status.json"), kVersion).load().has_value(), c.loads);
  }
}

TEST_F(StatusFileTest, AbsentKeysStayEmpty) {
  // The upper-case key shows that names are matched without regard to case. Even message and
  // updatedAt may be absent.
  test::writeRaw(dir_.file("status.json"), R"({"STATE":"warning"})");
  const auto loaded = StatusFile(dir_.file("status.json"), kVersion).load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state, "warning");
  EXPECT_FALSE(loaded->lastSuccessAt);
  EXPECT_FALSE(loaded->updatedAt);
}

}  // namespace
}  // namespace ombrelyte
