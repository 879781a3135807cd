/*
 * Checks how runPackageManager starts an installer, reports its failure, enforces its time limit
 * and lets go of it on a stop. Shell scripts named dpkg and rpm stand in for the real programs;
 * they leave their arguments, environment or process ids in files of a temporary folder, which the
 * tests read back afterwards. Their output goes into a file the fixture opened, and error messages
 * are expected to quote from it. Several tests prove that something was not waited for by
 * comparing the elapsed time with a sleep in the script.
 */
#include "selfupdate/package_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "cli/signals.h"
#include "support/selfupdate_fixtures.h"
#include "support/temp_dir.h"

namespace ombrelyte::selfupdate {
namespace {

using test::FakePrograms;
using test::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Returns only lines that end in a newline: "a\nb" gives just "a", and an empty text gives no
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Fake installers on the path, and the file their output goes to, as in an update folder.
class RunPackageManagerTest : public ::testing::Test {
 protected:
  Status run(const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds limit = kPackageManagerLimit,
             const Context& ctx = Context::background()) {
    return runPackageManager(ctx, program, args, output_.get(), limit);
  }

  // Must stay the first member: the fake programs and the output file are created in this folder,
  // and members are destroyed in reverse order.
  TempDir dir_;
  FakePrograms fakes_{dir_};
  UniqueFd output_{::open(dir_.file("output").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
};

TEST_F(RunPackageManagerTest, RunsTheProgramFromThePathWithItsArgumentsAndEnvironment) {
  ::setenv("DEBIAN_FRONTEND", "dialog", 1);
  ::setenv("OMBRELYTE_SELF_UPDATE", "0", 1);
  ::setenv("INHERITED_BY_INSTALLER", "yes", 1);
  // The script writes one argument per line. Its cat returns only at the end of input, so an
  // installer started with an open, silent stdin would hang here.
  fakes_.add("dpkg", "printf '%s\\n' \"$@\" > " + dir_.file("args") + "\nenv > " +
                         dir_.file("env") + "\ncat > " + dir_.file("stdin") + "\necho 'alles gut'");

  const auto status = run("dpkg", {"--force-confold", "--install", "/x/pkg 1.deb"});
  ::unsetenv("DEBIAN_FRONTEND");
  ::unsetenv("OMBRELYTE_SELF_UPDATE");
  ::unsetenv("INHERITED_BY_INSTALLER");

  ASSERT_TRUE(status) << status.error().message;
  // The path with a blank must arrive as one argument, not split in two.
  EXPECT_THAT(lines(test::readFile(dir_.file("args")).value_or("")),
              ::testing::ElementsAre("--force-confold", "--install", "/x/pkg 1.deb"));
  const auto env = lines(test::readFile(dir_.file("env")).value_or(""));
  EXPECT_THAT(env, Contains("OMBRELYTE_SELF_UPDATE=1"));
  EXPECT_THAT(env, Contains("DEBIAN_FRONTEND=noninteractive"));
  // The checks above would also pass if the environment held both the old and the new value, so
  // the old ones are ruled out separately.
  EXPECT_THAT(env, Not(Contains("DEBIAN_FRONTEND=dialog")));
  EXPECT_THAT(env, Not(Contains("OMBRELYTE_SELF_UPDATE=0")));
  EXPECT_THAT(env, Contains("INHERITED_BY_INSTALLER=yes"));
  EXPECT_EQ(test::readFile(dir_.file("stdin")).value_or(""), "");
}

TEST_F(RunPackageManagerTest, AFailureCarriesTheOutputInTheOrderWritten) {
  // Alternates between stdout and stderr: the order survives only if both go to the same file. The
  // blanks before "eins" and the final newline are missing from the expected message.
  fakes_.add("rpm", "echo '  eins'\necho zwei >&2\necho drei\necho vier >&2\nexit 3");
  const auto status = run("rpm", {"--upgrade", "p.rpm"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "rpm: Exit-Status 3 — eins\nzwei\ndrei\nvier");
}

TEST_F(RunPackageManagerTest, SilentFailuresAndMissingProgramsEndInADash) {
  fakes_.add("dpkg", "exit 1");
  auto status = run("dpkg", {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "dpkg: Exit-Status 1 — ");

  // The script's shell kills itself, which gives an end by signal instead of an exit status.
  fakes_.add("rpm", "kill -TERM $$");
  status = run("rpm", {});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, StartsWith("rpm: durch Signal 15 ("));

  status = run("ombrelyte-no-such-installer", {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "ombrelyte-no-such-installer: nicht startbar: No such file or directory — ");
}

TEST_F(RunPackageManagerTest, TheLimitKillsTheInstallerAndWhatItStarted) {
  // Notes the pid of the background sleep, then waits for it, so both processes are still alive
  // when the limit strikes.
  fakes_.add("dpkg", "echo begonnen\nsleep 30 &\necho $! > " + dir_.file("child") + "\nwait");
  const auto start = std::chrono::steady_clock::now();
  const auto status = run("dpkg", {}, std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(status);
  // The message shows whole seconds, rounded down, so a limit of 500 ms reads as 0s.
  EXPECT_EQ(status.error().message, "dpkg: Zeitlimit von 0s überschritten, abgebrochen — begonnen");

  // echo ended the pid with a newline, which is cut off before the process is looked up.
  const std::string child = test::readFile(dir_.file("child")).value_or("");
  ASSERT_FALSE(child.empty());
  // The killed child is gone or a zombie waiting for whoever adopted it.
  EXPECT_TRUE(test::processEnds(child.substr(0, child.size() - 1)));
}

TEST_F(RunPackageManagerTest, DoesNotWaitForProgramsLeftRunningWithTheOutput) {
  // The sleep inherits the output and keeps it open for 20 seconds, so returning within 10 means
  // the installer's own exit decides, not the end of its output.
  fakes_.add("dpkg", "sleep 20 &\necho fertig\nexit 0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run("dpkg", {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RunPackageManagerTest, AStopEndsOnlyTheWaitAndTheInstallerWritesOnIntoItsFile) {
  // Once the daemon is gone, an installer that wrote into a pipe would die of SIGPIPE at its
  // next line; into a file it writes on and finishes.
  fakes_.add("dpkg", "echo begonnen\ntouch " + dir_.file("started") + "\nsleep 1\necho weiter\n" +
                         "echo $? > " + dir_.file("finished"));
  CancelSource stop;
  std::thread signal([&] {
    // Waits up to 1000 × 5 ms = 5 seconds for the script to have started, then cancels in either
    // case, so that run comes back.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_.file("started")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto status = run("dpkg", {}, kPackageManagerLimit, stop.context());
  signal.join();
  // The script sleeps a full second after it has reported its start, so a return within 900 ms
  // can't be due to its finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "dpkg: läuft nach dem Ende des Daemons weiter");

  // Gives the installer, now on its own, up to 250 × 20 ms = 5 seconds to finish.
  for (int i = 0; i < 250 && !std::filesystem::exists(dir_.file("finished")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This is the exit status of "echo weiter", so 0 says that the write after the stop succeeded.
  EXPECT_EQ(test::readFile(dir_.file("finished")).value_or(""), "0\n");
  EXPECT_EQ(test::readFile(dir_.file("output")).value_or(""), "begonnen\nweiter\n");
}

TEST_F(RunPackageManagerTest, RunsInItsOwnProcessGroupWithTheOriginalSignalMask) {
  // The daemon blocks its stop signals for a watcher thread; the installer must not inherit
  // that, nor share the daemon's process group.
  (void)cli::signalContext();
  // grep inherits the script's signal mask and reports it as its own. In /proc/$$/stat the first
  // field is the pid and the fifth the process group; splitting at blanks works because the name
  // dpkg contains none.
  fakes_.add("dpkg", "grep SigBlk /proc/self/status > " + dir_.file("mask") +
                         "\nset -- $(cat /proc/$$/stat)\necho \"$1 $5\" > " + dir_.file("group"));
  ASSERT_TRUE(run("dpkg", {}));
  EXPECT_EQ(test::readFile(dir_.file("mask")).value_or(""), "SigBlk:\t0000000000000000\n");
  const auto group = lines(test::readFile(dir_.file("group")).value_or(""));
  ASSERT_EQ(group.size(), 1u);
  const auto blank = group[0].find(' ');
  // A process whose group number equals its pid leads a group of its own.
  EXPECT_EQ(group[0].substr(0, blank), group[0].substr(blank + 1)) << "pid and process group";
}

}  // namespace
}  // namespace ombrelyte::selfupdate
