/*
 * Checks how the answers of systemctl are read, mostly without running it: the query functions
 * take a SystemctlRunner, and FakeSystemctl provides one that notes the arguments and returns a
 * fixed output. An output of nullopt is the case of no run. The last test alone goes through
 * runSystemctl, with a script of that name set up by FakePrograms.
 */
#include "cli/systemd.h"

#include <gtest/gtest.h>

#include "support/selfupdate_fixtures.h"
#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

// A systemctl stand-in that records its calls and answers from a table.
struct FakeSystemctl {
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> answer;

  SystemctlRunner runner() {
    // Captures this, so the fake must outlive its runner, and the calls are recorded in the fake
    // itself.
    return [this](const std::vector<std::string>& args) {
      calls.push_back(args);
      return answer;
    };
  }
};

TEST(SystemctlQueryTest, TrimsTheOutputAndCountsOnlyANonEmptyAnswer) {
  struct Case {
    std::optional<std::string> output;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"active\n", "active", true},
      {" \t inactive \r\n", "inactive", true},
      {"", "", false},
      {" \n\n", "", false},
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    FakeSystemctl fake{{}, c.output};
    const QueryAnswer got = systemctlQuery({"is-active", "x"}, fake.runner());
    EXPECT_EQ(got.text, c.text) << c.output.value_or("(no run)");
    EXPECT_EQ(got.ok, c.ok) << c.output.value_or("(no run)");
  }
}

TEST(UnitLoadStateTest, AsksForTheLoadStateOfTheUnit) {
  FakeSystemctl fake{{}, "loaded\n"};
  EXPECT_EQ(unitLoadState(fake.runner()).text, "loaded");
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"show", "-p", "LoadState", "--value",
                                                     "ombrelyte-client.service"}));
}

TEST(UnitLoadStateTest, AnswersAndServiceIsKnown) {
  struct Case {
    std::optional<std::string> output;
    bool ok;
    std::string state;
    bool known;
  };
  // A leading "LoadState=" is cut off. What remains may be empty and the query still counts as ok,
  // because there was an answer. Of these words only the exact "loaded" makes the service known;
  // "Loaded" does not.
  const Case cases[] = {
      {"loaded\n", true, "loaded", true},        {"LoadState=loaded\n", true, "loaded", true},
      {"not-found\n", true, "not-found", false}, {"LoadState=\n", true, "", false},
      {"Loaded\n", true, "Loaded", false},       {"", false, "", false},
      {std::nullopt, false, "", false},
  };
  for (const Case& c : cases) {
    FakeSystemctl fake{{}, c.output};
    const QueryAnswer got = unitLoadState(fake.runner());
    EXPECT_EQ(got.ok, c.ok) << c.output.value_or("(no run)");
    EXPECT_EQ(got.text, c.state) << c.output.value_or("(no run)");
    EXPECT_EQ(serviceIsKnown(fake.runner()), c.known) << c.output.value_or("(no run)");
  }
}

TEST(RunSystemctlTest, GivesStandardOutputAloneWhateverTheExitStatus) {
  test::TempDir dir;
  test::FakePrograms fakes(dir);
  // The script writes to both streams and fails, so the expected text shows that neither the noise
  // nor the status 3 matters. The line feed is kept.
  fakes.add("systemctl", "echo \"$*\"; echo noise >&2; exit 3");
  EXPECT_EQ(runSystemctl({"is-active", "x"}), "is-active x\n");
}

}  // namespace
}  // namespace ombrelyte::cli
