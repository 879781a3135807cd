/*
 * Exercises the lookup of programs in PATH and the running of child processes, using small shell
 * scripts written into temporary directories. Scripts report what they saw through their output,
 * or through a file holding the pid of a process they started, which the test then looks up in
 * /proc. Time bounds well under the scripts' 30 s sleeps show that a run did not simply wait for
 * them. Several cases change state of the whole process (PATH, the working directory, low
 * descriptor numbers) and have to put it back, since later cases share it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

using namespace std::chrono_literals;

// Replaces PATH for the lifetime of the object. The destructor tells a variable that was unset
// from one that was empty, so the earlier state comes back exactly.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // replaced the value.
    if (had_) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string writeScript(const test::TempDir& dir, const std::string& name, const std::string& body,
                        int mode = 0755) {
  return dir.write(name, "#!/bin/sh\n" + body + "\n", mode);
}

TEST(FindProgramTest, TakesTheFirstExecutableFileInAbsoluteDirectories) {
  test::TempDir first, second;
  writeScript(first, "tool", "exit 0", 0644);  // not executable
  // A directory normally carries execute bits too, so a lookup that tested only those would stop
  // here instead of going on to the script in the second directory.
  std::filesystem::create_directory(first.path() + "/dirtool");
  const std::string wanted = writeScript(second, "tool", "exit 0");
  writeScript(second, "dirtool", "exit 0");
  // The doubled colon puts an empty entry between the two directories; the lookup has to step over
  // it and still reach the second.
  ScopedPath path(first.path() + "::" + second.path());
  EXPECT_EQ(findProgram("tool"), wanted);
  EXPECT_EQ(findProgram("dirtool"), second.path() + "/dirtool");
  EXPECT_EQ(findProgram("missing"), std::nullopt);
}

TEST(FindProgramTest, SkipsRelativeAndEmptyEntries) {
  test::TempDir dir;
  writeScript(dir, "tool", "exit 0");
  const std::string cwd = std::filesystem::current_path().string();
  // The working directory now holds an executable tool, so a lookup that honoured an empty entry
  // or a dot would find it. The old directory is restored at the end because the change applies to
  // the whole process.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    ScopedPath path(":.:" + std::string("relative"));
    EXPECT_EQ(findProgram("tool"), std::nullopt);
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// Runs the program the way systemctl is run: standard error discarded, output capped.
Result<ProcessResult> runQuiet(const std::string& program, std::vector<std::string> args,
                               std::chrono::milliseconds limit, std::size_t outputLimit = 4096) {
  return runProcess({.program = program,
                     .args = std::move(args),
                     .environment = environmentWith({}),
                     .limit = limit,
                     .standardError = ProcessSpec::StandardError::kDiscarded,
                     .outputLimit = outputLimit});
}

TEST(RunProcessTest, DiscardedStandardErrorLeavesOnlyStandardOutput) {
  test::TempDir dir;
  // The first argument contains a blank and must arrive as one: the script prints $1 and $2 around
  // a bar, giving "a b|--x". If the arguments were split again on the way, the bar would fall
  // elsewhere.
  const std::string tool = writeScript(dir, "tool", "echo \"$1|$2\"; echo noise >&2; exit 3");
  const auto result = runQuiet(tool, {"a b", "--x"}, 5s);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->end, ProcessResult::End::kExited);
  EXPECT_EQ(result->code, 3);
  EXPECT_EQ(result->output, "a b|--x\n");
}

TEST(RunProcessTest, StandardInputIsEmpty) {
  test::TempDir dir;
  // With an empty standard input cat ends at once and only "end" is printed. An inherited terminal
  // or pipe could keep cat waiting until the limit.
  const std::string tool = writeScript(dir, "tool", "cat; echo end");
  const auto result = runQuiet(tool, {}, 5s);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->output, "end\n");
}

TEST(RunProcessTest, FindsABareNameOnlyInAbsoluteDirectoriesOfThePath) {
  test::TempDir dir;
  writeScript(dir, "tool", "echo found");
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    ScopedPath path(".");
    const auto relative = runQuiet("tool", {}, 5s);
    // A program that cannot be started is an error of the result itself, unlike one that ran and
    // exited with a nonzero code, which is a successful result carrying that code.
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message, "No such file or directory");
  }
  {
    ScopedPath path(dir.path());
    const auto absolute = runQuiet("tool", {}, 5s);
    ASSERT_TRUE(absolute) << absolute.error().message;
    EXPECT_EQ(absolute->output, "found\n");
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_FALSE(runQuiet(dir.path() + "/missing", {}, 5s));
}

// Gone, or a zombie: either way it holds no files any more.
bool processEnded(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  // No readable stat line means the pid has no entry in /proc any more.
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself contain a closing one, so the search
  // runs from the end. In "42 (a) b) Z 1" the last match is the one before Z, and the state letter
  // follows two characters after it.
  const auto afterName = line.rfind(") ");
  return afterName != std::string::npos && line.substr(afterName + 2, 1) == "Z";
}

TEST(RunProcessTest, KillsAProgramThatOutlivesTheLimitAndWhatItStarted) {
  test::TempDir dir;
  const std::string started = dir.path() + "/started";
  // The background sleep inherits the output pipe and its pid goes into the file; the script then
  // sleeps as well. Both outlast the 300 ms limit, so killing the shell alone would leave the
  // first one running.
  const std::string tool =
      writeScript(dir, "tool", "echo early; sleep 30 & echo $! > " + started + "; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const auto result = runQuiet(tool, {}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->end, ProcessResult::End::kTimedOut);
  // The lower bound shows that the limit was granted in full, the upper one that neither sleep was
  // waited for.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  std::ifstream pidFile(started);
  std::string pid;
  ASSERT_TRUE(std::getline(pidFile, pid));
  EXPECT_TRUE(processEnded(pid)) << "what the program started has ended when the run returns";
}

TEST(RunProcessTest, BoundsAProgramThatClosesItsOutputAndKeepsRunning) {
  test::TempDir dir;
  // The shell closes its own standard output, so the reader sees the end of the output long before
  // the program exits. The limit has to keep running past that point, or the run would last the
  // whole 30 s.
  const std::string tool = writeScript(dir, "tool", "echo done; exec >&-; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const auto result = runQuiet(tool, {}, 300ms);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->end, ProcessResult::End::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RunProcessTest, KeepsAtMostTheOutputLimitAndDrainsTheRest) {
  test::TempDir dir;
  // The child only gets to its exit status once everything it wrote has been read.
  const std::string tool = writeScript(dir, "tool", "head -c 200000 /dev/zero; exit 4");
  const auto result = runQuiet(tool, {}, 5s, 64 * 1024);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->end, ProcessResult::End::kExited);
  EXPECT_EQ(result->code, 4);
  // Of the 200000 bytes the first 65536 are kept; the other 134464 are read and only counted. If
  // reading stopped at the cap, head would block on the full pipe and the run would end at the
  // limit instead of with code 4.
  EXPECT_EQ(result->output.size(), 64u * 1024);
  EXPECT_EQ(result->outputBytes, 200000u);
}

TEST(RunProcessTest, StartsInTheGivenDirectoryAndCanKillWhatTheChildLeftRunning) {
  test::TempDir dir;
  const std::string started = dir.path() + "/started";
  // The left-behind child holds the output pipe open; the run must not wait for it.
  const std::string tool =
      writeScript(dir, "tool", "pwd; sleep 30 & echo $! > " + started + "; exit 0");
  const auto start = std::chrono::steady_clock::now();
  const auto result = runProcess({.program = tool,
                                  .args = {},
                                  .environment = environmentWith({}),
                                  .limit = 5s,
                                  .outputLimit = 4096,
                                  .afterExit = ProcessSpec::AfterExit::kKillDescendants,
                                  .workingDirectory = "/"});
  ASSERT_TRUE(result) << result.error().message;
  // Below the 5 s limit as well as the 30 s sleep, so the run ended because the script exited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(result->end, ProcessResult::End::kExited);
  EXPECT_EQ(result->output, "/\n");
  std::ifstream pidFile(started);
  std::string pid;
  ASSERT_TRUE(std::getline(pidFile, pid));
  EXPECT_TRUE(processEnded(pid));
}

// Killed means whatever the child started, also in a session of its own, and reaped by the
// run itself; a child of the caller that the run did not start is never touched.
TEST(RunProcessTest, KillsAndReapsWhatTheChildStartedElsewhereButNoOtherChildOfTheCaller) {
  test::TempDir dir;
  const pid_t sibling = ::fork();
  ASSERT_GE(sibling, 0);
  // The forked copy must leave through exec or _exit; returning from here would run the rest of
  // the test a second time.
  if (sibling == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  const std::string started = dir.path() + "/started";
  // setsid moves the inner shell into a new session, out of reach of a signal to the script's
  // process group. The loop keeps the script alive until the pid file has content, so the
  // descendant surely exists when the script exits.
  const std::string tool =
      writeScript(dir, "tool",
                  "setsid sh -c 'sleep 30 & echo $! > " + started + "; wait' >/dev/null &\n" +
                      "while [ ! -s " + started + " ]; do sleep 0.01; done");
  const auto result = runProcess({.program = tool,
                                  .args = {},
                                  .environment = environmentWith({}),
                                  .limit = 5s,
                                  .outputLimit = 4096,
                                  .afterExit = ProcessSpec::AfterExit::kKillDescendants});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->end, ProcessResult::End::kExited);
  std::ifstream pidFile(started);
  std::string pid;
  ASSERT_TRUE(std::getline(pidFile, pid));
  // Stricter than processEnded, which also accepts a zombie: a zombie still has its /proc entry,
  // so a missing one shows that it was reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "killed and reaped";
  EXPECT_FALSE(processEnded(std::to_string(sibling)));
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, nullptr, 0);
}

// What the held descriptor carries (the lock of a file the child runs) lasts as long as the
// child; also when it is descriptor 3 already, or one of the standard ones.
TEST(RunProcessTest, TheHeldDescriptorIsTheChildsDescriptorThree) {
  test::TempDir dir;
  const std::string held = dir.write("held", "x");
  // $$ is the pid of the shell running the script, so readlink reports the file behind that
  // shell's descriptor 3, not behind its own.
  const std::string tool = writeScript(dir, "tool", "readlink /proc/$$/fd/3");
  const auto run = [&](int fd) {
    return runProcess({.program = tool,
                       .args = {},
                       .environment = environmentWith({}),
                       .limit = 5s,
                       .standardError = ProcessSpec::StandardError::kDiscarded,
                       .outputLimit = 4096,
                       .heldFd = fd});
  };
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto result = run(fd);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->output, held + "\n");

  // Moved to 3 and to standard input (put back afterwards), close-on-exec as locks are.
  for (const int number : {3, 0}) {
    // dup3 fails when both numbers are equal, so this case could not be set up below anyway.
    if (number == fd) continue;  // tried above
    // The minimum of 10 keeps the saved copy clear of 0 and 3. The call gives -1 if the number was
    // not open, and then there is nothing to restore, only something to close.
    const int saved = ::fcntl(number, F_DUPFD_CLOEXEC, 10);
    ASSERT_EQ(::dup3(fd, number, O_CLOEXEC), number);
    const auto moved = run(number);
    // Restored before the assertions, so that a failing run does not leave the test process with a
    // foreign descriptor 0 or 3.
    if (saved >= 0) {
      ::dup3(saved, number, number == 0 ? 0 : O_CLOEXEC);
      ::close(saved);
    } else {
      ::close(number);
    }
    ASSERT_TRUE(moved) << number << ": " << moved.error().message;
    EXPECT_EQ(moved->output, held + "\n") << number;
  }
  ::close(fd);
}

// A script and a binary run from their descriptors: what was opened runs, even after its name
// has been given to another file, and beside a held descriptor that takes the number first.
TEST(RunProcessTest, RunsTheOpenedFileWhateverItsNameLeadsToByThen) {
  test::TempDir dir;
  const std::string script = writeScript(dir, "hook", "echo opened; readlink /proc/$$/fd/3");
  const UniqueFd opened(::open(script.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  const std::string swapped = writeScript(dir, "swapped", "echo swapped");
  // The rename takes the name away from the first script, whose file now lives on only through the
  // open descriptor. A run that went by name would print "swapped".
  ASSERT_EQ(::rename(swapped.c_str(), script.c_str()), 0);
  const UniqueFd binary(::open("/bin/echo", O_PATH | O_CLOEXEC));
  ASSERT_TRUE(binary.valid());
  const std::string held = dir.write("held", "x");
  const UniqueFd heldFd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  const auto run = [](const std::string& program, std::vector<std::string> args, int fd, int keep) {
    return runProcess({.program = program,
                       .args = std::move(args),
                       .environment = environmentWith({}),
                       .limit = 5s,
                       .outputLimit = 4096,
                       .heldFd = keep,
                       .executableFd = fd});
  };
  const auto fromScript = run(script, {}, opened.get(), -1);
  ASSERT_TRUE(fromScript) << fromScript.error().message;
  // With nothing held, descriptor 3 is the script itself, and the kernel marks its link as deleted
  // because the rename replaced that name.
  EXPECT_EQ(fromScript->output, "opened\n" + script + " (deleted)\n");
  const auto fromBinary = run("echo", {"binary"}, binary.get(), -1);
  ASSERT_TRUE(fromBinary) << fromBinary.error().message;
  EXPECT_EQ(fromBinary->output, "binary\n");

  // The executable on descriptor 3, where the held one goes.
  const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
  // Both descriptors now claim number 3. The executable has to be moved away before the held file
  // is placed there, otherwise it would be overwritten and the script could not start.
  ASSERT_EQ(::dup3(opened.get(), 3, O_CLOEXEC), 3);
  const auto moved = run(script, {}, 3, heldFd.get());
  if (saved >= 0) {
    ::dup3(saved, 3, O_CLOEXEC);
    ::close(saved);
  } else {
    ::close(3);
  }
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->output, "opened\n" + held + "\n");
}

}  // namespace
}  // namespace ombrelyte::cli
