/*
 * Runs real shell scripts through HookRunner and judges it by the traces they leave: lines in an
 * output file, marker files and log messages. A Fixture supplies the hooks directory, the log and
 * the cancel source, and its runner works through posted events on another thread. Tests therefore
 * write the hooks first, create the runner, post, and wait with eventually before they compare.
 * The cases cover order and environment, skipped files, output and time limits, replaced files,
 * leftover processes, stopping and a full queue.
 */
#include "core/hook_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The runner logs from its own thread.
class SharedLog {
 public:
  Log log() {
    // The Log keeps a pointer to this object, so the SharedLog must outlive the runner that writes
    // to it.
    return Log([this](LogLevel level, const std::string& message) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(logLevelName(level)) + " " + message);
    });
  }
  std::vector<std::string> lines() const {
    // Hands out a copy made under the lock, so that callers can compare lines while the runner may
    // still add some.
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

bool eventually(const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

std::string contentOf(const std::string& path) { return test::readFile(path).value_or(""); }

// Gone, or a zombie: either way no longer running.
bool processEnded(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  // No stat file, or one that vanished while being read, means that the process is gone.
  if (!std::getline(stat, line)) return true;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // blanks or parentheses; hence the search from the end. In "17 (sleep) Z 1" the position after
  // ") " is the Z.
  return line.substr(line.rfind(") ") + 2, 1) == "Z";
}

CycleEvents eventsOf(std::vector<HookEvent> events,
                     std::string message = "DynDNS aktualisiert: 192.0.2.9.") {
  return CycleEvents{.events = std::move(events),
                     .facts = {.hostname = "home.example.net",
                               .pushed = {.ipv4 = "192.0.2.9", .ipv6 = "2001:db8::9"},
                               .previous = {.ipv4 = "192.0.2.8", .ipv6 = ""},
                               .state = "ok",
                               .message = std::move(message)}};
}

// A hooks directory of the test's own user, a log and a runner over them.
struct Fixture {
  // The runner uses log and cancel from here. Tests declare it after the fixture, so it is
  // destroyed first.
  TempDir root;
  std::string dir = root.path() + "/hooks.d";
  std::string out = root.path() + "/out";
  SharedLog log;
  CancelSource cancel;
  std::chrono::milliseconds limit = 30s;

  Fixture() { std::filesystem::create_directory(dir); }

  void hook(const std::string& name, const std::string& body, int mode = 0755) const {
    const std::string path = dir + "/" + name;
    test::writeRaw(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  }
  std::unique_ptr<HookRunner> runner() {
    // The limit is copied at this point; a test that wants another one must set it before calling
    // runner().
    return std::make_unique<HookRunner>(
        cancel.context(),
        HookRunnerOptions{.dir = dir, .owner = ::geteuid(), .limit = limit, .log = log.log()});
  }
};

TEST(HookRunnerTest, RunsEveryHookForEveryEventInOrderWithACleanEnvironment) {
  Fixture f;
  ::setenv("OMBRELYTE_TEST_DAEMON_SECRET", "ombrel_secret", 1);
  f.hook("20-second", "echo \"20-second $OMBRELYTE_EVENT\" >> " + f.out);
  // Besides the event it prints the working directory, the number of bytes on standard input and
  // its own environment. The "/" and "0" expected below mean a start in the root folder with empty
  // input.
  f.hook("10-first",
         "{ echo \"10-first $OMBRELYTE_EVENT\"; pwd; wc -c; tr '\\0' '\\n' < /proc/$$/environ | "
         "grep -v '^PATH=\\|^LANG='; } >> " +
             f.out);
  auto runner = f.runner();
  // Both hooks finish "changed" before either sees "cycle": the runner goes event by event, and by
  // name within each.
  runner->post(eventsOf({HookEvent::kChanged, HookEvent::kCycle}));
  ::unsetenv("OMBRELYTE_TEST_DAEMON_SECRET");
  const std::string variables =
      "OMBRELYTE_HOSTNAME=home.example.net\n"
      "OMBRELYTE_IPV4=192.0.2.9\n"
      "OMBRELYTE_IPV6=2001:db8::9\n"
      "OMBRELYTE_PREVIOUS_IPV4=192.0.2.8\n"
      "OMBRELYTE_PREVIOUS_IPV6=\n"
      "OMBRELYTE_STATE=ok\n"
      "OMBRELYTE_MESSAGE=DynDNS aktualisiert: 192.0.2.9.\n";
  const std::string expected = "10-first changed\n/\n0\nOMBRELYTE_EVENT=changed\n" + variables +
                               "20-second changed\n10-first cycle\n/\n0\nOMBRELYTE_EVENT=cycle\n" +
                               variables + "20-second cycle\n";
  // The event's variable comes first in the environment, so `expected` reorders nothing.
  EXPECT_TRUE(eventually([&] { return contentOf(f.out).size() >= expected.size(); }));
  // The wait was for the size alone, so a wrong text shows up here as a readable difference
  // instead of a bare timeout.
  std::string got = contentOf(f.out);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(f.log.lines().empty()) << "quiet when all is well";
}

TEST(HookRunnerTest, WarnsOnceAboutASkippedFileAndNeverRunsIt) {
  Fixture f;
  f.hook("ok", "echo ran >> " + f.out);
  f.hook("ok.bak", "echo backup >> " + f.out);
  f.hook("writable", "echo writable >> " + f.out, 0777);
  auto runner = f.runner();
  runner->post(eventsOf({HookEvent::kCycle}));
  ASSERT_TRUE(eventually([&] { return contentOf(f.out) == "ran\n"; }));
  // Two more events mean two more scans of the same bad files. "ran" then stands there three
  // times, but the log must still hold one warning for each file.
  runner->post(eventsOf({HookEvent::kFailed, HookEvent::kCycle}));
  EXPECT_TRUE(eventually([&] { return contentOf(f.out) == "ran\nran\nran\n"; }));
  EXPECT_EQ(
      f.log.lines(),
      (std::vector<std::string>{
          "WARN Hook " + f.dir +
              "/ok.bak übersprungen: Name nicht zulässig (nur Buchstaben, Ziffern, _ und -).",
          "WARN Hook " + f.dir + "/writable übersprungen: für Gruppe oder andere beschreibbar.",
      }));
}

TEST(HookRunnerTest, LogsBoundedOutputAndOneLinePerFailure) {
  Fixture f;
  // Must come before runner(); it makes the hook sleeping 30 seconds fail quickly.
  f.limit = 1s;
  f.hook("a-talks", "echo 'erste Zeile'; printf 'zweite\\033[31m' >&2");
  f.hook("b-floods", "yes | head -c 100000000");
  f.hook("c-fails", "exit 3");
  f.hook("d-hangs", "sleep 30");
  f.hook("e-last", "echo done > " + f.out);
  auto runner = f.runner();
  runner->post(eventsOf({HookEvent::kFailed}));
  // The last hook writes this file after the others had their turn, so their log lines are
  // complete by now.
  ASSERT_TRUE(eventually([&] { return contentOf(f.out) == "done\n"; }));
  const auto lines = f.log.lines();
  // Two lines from a-talks, 2048 from b-floods, one on its discarded rest, and two failures. "y"
  // and its newline are 2 bytes, so 2048 lines are 4096 bytes kept, and 100000000 - 4096 =
  // 99995904 are dropped.
  ASSERT_EQ(lines.size(), 2u + 2048u + 1u + 2u);
  EXPECT_EQ(lines[0], "INFO Hook a-talks: erste Zeile");
  // Text without a final newline is logged too, and the escape byte appears as \x1b, so a hook
  // cannot send control sequences to a terminal showing the log.
  EXPECT_EQ(lines[1], "INFO Hook a-talks: zweite\\x1b[31m");
  EXPECT_EQ(lines[2], "INFO Hook b-floods: y");
  EXPECT_EQ(lines[2 + 2048], "INFO Hook b-floods: … (weitere 99995904 Bytes Ausgabe verworfen)");
  EXPECT_EQ(lines[3 + 2048], "WARN Hook c-fails (failed) fehlgeschlagen: Exit-Status 3.");
  EXPECT_EQ(lines[4 + 2048],
            "WARN Hook d-hangs (failed) fehlgeschlagen: Zeitlimit von 1s überschritten, "
            "Prozessgruppe beendet.");
}

// What the directory's read checked is what runs, a binary as well as a script: a name given to
// another file between the read and the hook's turn changes nothing.
TEST(HookRunnerTest, RunsTheCheckedFilesEvenWhenTheirNamesAreReplacedBeforeTheirTurn) {
  Fixture f;
  const std::string spare =
      f.root.write("spare", "#!/bin/sh\necho swapped >> " + f.out + "\n", 0755);
  // The first hook puts the spare file in place of 30-checked while that one is still waiting for
  // its turn.
  f.hook("10-swaps", "mv -f " + spare + " " + f.dir + "/30-checked");
  // Run without arguments, env prints its environment, so the log shows that a binary was started
  // and with which event.
  std::filesystem::copy_file("/usr/bin/env", f.dir + "/20-binary");
  std::filesystem::permissions(f.dir + "/20-binary", static_cast<std::filesystem::perms>(0755));
  f.hook("30-checked", "echo checked >> " + f.out);
  auto runner = f.runner();
  runner->post(eventsOf({HookEvent::kChanged}));
  ASSERT_TRUE(eventually([&] { return !contentOf(f.out).empty(); }));
  EXPECT_EQ(contentOf(f.out), "checked\n");
  EXPECT_EQ(f.log.count("INFO Hook 20-binary: OMBRELYTE_EVENT=changed"), 1u);
  // The next read finds the new file, and runs it.
  runner->post(eventsOf({HookEvent::kCycle}));
  EXPECT_TRUE(eventually([&] { return contentOf(f.out) == "checked\nswapped\n"; }));
}

TEST(HookRunnerTest, KillsWhatAHookLeftRunningAndGoesOnAtOnce) {
  Fixture f;
  const std::string pid = f.root.path() + "/pid";
  // The shell ends at once, but its background child lives on with the inherited output still
  // open. A runner waiting for that output to close would hang for 30 seconds.
  f.hook("a-forks", "sleep 30 & echo $! > " + pid);
  f.hook("b-next", "echo next > " + f.out);
  auto runner = f.runner();
  const auto start = std::chrono::steady_clock::now();
  runner->post(eventsOf({HookEvent::kCycle}));
  ASSERT_TRUE(eventually([&] { return contentOf(f.out) == "next\n"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::string child = contentOf(pid).substr(0, contentOf(pid).find('\n'));
  ASSERT_FALSE(child.empty());
  // By now b-next has run, so the child must have been ended before the next hook started.
  EXPECT_TRUE(processEnded(child));
}

TEST(HookRunnerTest, AStopKillsTheRunningHookAndDropsWhatWaits) {
  Fixture f;
  const std::string started = f.root.path() + "/started";
  // The marker file proves that the hook is running; cancelling earlier would only test a queue
  // not yet begun.
  f.hook("a-hangs", "touch " + started + "; sleep 30");
  f.hook("b-never", "echo ran > " + f.out);
  auto runner = f.runner();
  // Two things wait when the stop comes: b-never for "changed", and the whole "cycle" event.
  runner->post(eventsOf({HookEvent::kChanged, HookEvent::kCycle}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  const auto start = std::chrono::steady_clock::now();
  f.cancel.cancel();
  // Destroying the runner belongs to the measured time: together with the cancel it must take
  // under 2 seconds although the hook sleeps for 30.
  runner.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(std::filesystem::exists(f.out));
  EXPECT_TRUE(f.log.lines().empty()) << "a stop is no failure of the hook";
}

TEST(HookRunnerTest, ABacklogOfCyclesCollapsesToTheNewestAndTheQueueIsBounded) {
  Fixture f;
  const std::string release = f.root.path() + "/release";
  const std::string started = f.root.path() + "/started";
  f.hook("hook", "touch " + started + "; while [ ! -e " + release +
                     " ]; do sleep 0.01; done; echo \"$OMBRELYTE_EVENT $OMBRELYTE_MESSAGE\" >> " +
                     f.out);
  auto runner = f.runner();
  runner->post(eventsOf({HookEvent::kCycle}, "0"));
  // Event 0 has to be out of the queue and running before the others are posted, otherwise the
  // count below would shift.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  // The first runs (blocked) while the rest queue up.
  for (int i = 1; i <= 20; ++i) {
    runner->post(eventsOf({HookEvent::kChanged, HookEvent::kCycle}, std::to_string(i)));
  }
  test::writeRaw(release, "");
  // Of the 20 "changed" events the oldest five are dropped and 6 to 20 remain. The waiting "cycle"
  // events shrink to the newest, which runs last, making sixteen entries in the queue.
  std::string expected = "cycle 0\n";
  for (int i = 6; i <= 20; ++i) expected += "changed " + std::to_string(i) + "\n";
  expected += "cycle 20\n";
  EXPECT_TRUE(eventually([&] { return contentOf(f.out).size() >= expected.size(); }));
  EXPECT_EQ(contentOf(f.out), expected);
  // One warning for each dropped "changed"; replaced cycles are not reported.
  EXPECT_EQ(f.log.count("WARN Hooks im Rückstand — Ereignis changed verworfen."), 5u);
}

}  // namespace
}  // namespace ombrelyte
