/*
 * Checks the JSON file that stores the outcome of the last record check, by writing and loading it
 * in a temporary directory. Writing must give exact bytes, and loading must treat an unusable file
 * as absent while tolerating a verdict word it does not know.
 */
#include "core/record_check_file.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using test::TempDir;

TEST(RecordCheckFileTest, WritesTheIndentedFormAndLoadsItBack) {
  TempDir dir;
  const std::string path = dir.file("dnscheck.json");
  // The empty ipv6 and error are left out of the file. The push time has a fraction and an offset,
  // and both must survive instead of being turned into whole seconds of UTC.
  const RecordCheckRecord record{
      .hostname = "home.dyn.example",
      .verdict = RecordVerdict::kMismatch,
      .ipv4 = "198.51.100.9",
      .ipv6 = "",
      .error = "",
      .checkedAt = parseRfc3339("2026-12-18T00:10:00Z").value(),
      .lastPushAt = parseRfc3339("2026-12-17T23:10:00.5+01:00").value(),
  };
  RecordCheckFile(path).write(record);
  EXPECT_EQ(test::readFile(path).value_or(""), R"({
  "hostname": "home.dyn.example",
  "verdict": "mismatch",
  "ipv4": "198.51.100.9",
  "checkedAt": "2026-12-18T00:10:00Z",
  "lastPushAt": "2026-12-17T23:10:00.5+01:00"
}
)");
  EXPECT_EQ(test::fileMode(path), 0644);
  // Loaded and written again, the same bytes.
  const auto loaded = RecordCheckFile(path).load();
  ASSERT_TRUE(loaded);
  const std::string again = dir.file("again.json");
  RecordCheckFile(again).write(*loaded);
  EXPECT_EQ(test::readFile(again), test::readFile(path));
}

TEST(RecordCheckFileTest, MissingBrokenOrOversizedReadsAsNeverChecked) {
  TempDir dir;
  const std::string path = dir.file("dnscheck.json");
  EXPECT_FALSE(RecordCheckFile(path).load());
  // The last text ends in a valid empty object, but with its leading blanks it is two bytes over
  // the limit, so its size alone is meant to rule it out.
  for (const std::string& text :
       std::vector<std::string>{"", "not json", R"({"checkedAt": "yesterday"})", "[1]",
                                std::string(kMaxRecordFileBytes, ' ') + "{}"}) {
    test::writeRaw(path, text);
    EXPECT_FALSE(RecordCheckFile(path).load()) << text.substr(0, 40);
  }
}

TEST(RecordCheckFileTest, AVerdictItDoesNotKnowReadsAsNoneAndIsWrittenAsTheEmptyWord) {
  TempDir dir;
  const std::string path = dir.file("dnscheck.json");
  for (const std::string verdict : {"", "maybe", "Match"}) {
    test::writeRaw(path, R"({"hostname": "home.dyn.example", "verdict": ")" + verdict + "\"}");
    const auto loaded = RecordCheckFile(path).load();
    ASSERT_TRUE(loaded) << verdict;
    // "Match" fails through its capital letter alone. The rest of the record is kept, and the
    // verdict key is written even when empty, unlike an empty address.
    EXPECT_EQ(loaded->verdict, std::nullopt) << verdict;
    RecordCheckFile(path).write(*loaded);
    EXPECT_EQ(test::readFile(path).value_or(""),
              "{\n  \"hostname\": \"home.dyn.example\",\n  \"verdict\": \"\"\n}\n");
  }
}

}  // namespace
}  // namespace ombrelyte
