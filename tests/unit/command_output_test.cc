/*
 * Checks the search for a program in PATH and the capture of its standard output, using small
 * shell scripts written to temporary directories. The capture tests cover arguments, input, a
 * failed start, the time bound and the size limit. PATH and the working directory belong to the
 * whole process, so the tests that change them put them back.
 */
#include "cli/command_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

using namespace std::chrono_literals;

// Replaces PATH for the lifetime of the object, then restores the old value, or removes the
// variable if there was none.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    // Copied, because the setenv() below may invalidate the pointer from getenv().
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

std::string writeScript(const testing::TempDir& dir, const std::string& name,
                        const std::string& body, mode_t mode = 0755) {
  const std::string file = dir.file(name);
  testing::writeRaw(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), mode);
  return file;
}

TEST(LookPath, TakesTheFirstExecutableFileInAbsoluteDirectories) {
  testing::TempDir first, second;
  writeScript(first, "tool", "exit 0", 0644);  // not executable
  std::filesystem::create_directory(first.path() + "/dirtool");
  const std::string wanted = writeScript(second, "tool", "exit 0");
  writeScript(second, "dirtool", "exit 0");
  // The first directory holds a "tool" that is not executable and a "dirtool" that is a directory.
  // Both must be passed over for the second directory's scripts, and the empty entry between the
  // colons must not end the search.
  ScopedPath path(first.path() + "::" + second.path());
  EXPECT_EQ(lookPath("tool"), wanted);
  EXPECT_EQ(lookPath("dirtool"), second.path() + "/dirtool");
  EXPECT_EQ(lookPath("missing"), std::nullopt);
}

TEST(LookPath, SkipsRelativeAndEmptyEntries) {
  testing::TempDir dir;
  writeScript(dir, "tool", "exit 0");
  const std::string cwd = std::filesystem::current_path().string();
  // The working directory now holds the tool, so an empty entry or "." taken as the current
  // directory would find it.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    ScopedPath path(":.:" + std::string("relative"));
    EXPECT_EQ(lookPath("tool"), std::nullopt);
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(CaptureOutput, GivesStandardOutputWhateverTheExitStatus) {
  testing::TempDir dir;
  // "a b" must arrive as one argument, without a shell splitting it. The noise on standard error
  // stays out of the result, and status 3 does not void it.
  const std::string tool = writeScript(dir, "tool", "echo \"$1|$2\"; echo noise >&2; exit 3");
  EXPECT_EQ(captureOutput(tool, {"a b", "--x"}, 5s), "a b|--x\n");
}

TEST(CaptureOutput, StandardInputIsEmpty) {
  testing::TempDir dir;
  // cat ends at once only if its input is at end of file.
  const std::string tool = writeScript(dir, "tool", "cat; echo end");
  EXPECT_EQ(captureOutput(tool, {}, 5s), "end\n");
}

TEST(CaptureOutput, NothingWhenTheProgramCannotStart) {
  testing::TempDir dir;
  EXPECT_EQ(captureOutput(dir.path() + "/missing", {}, 5s), std::nullopt);
}

TEST(CaptureOutput, KillsAProgramThatOutlivesTheBoundAndWhatItStarted) {
  testing::TempDir dir;
  const std::string marker = dir.path() + "/survived";
  // The background subshell would create the marker after 2 seconds if just the script itself were
  // killed. The early output is dropped as well, as a timeout gives no result.
  const std::string tool =
      writeScript(dir, "tool", "echo early; (sleep 2; touch " + marker + ") & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(captureOutput(tool, {}, 300ms), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // At least 2.8 seconds have passed since the start by the end of this sleep, more than the 2 the
  // marker needs.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CaptureOutput, BoundsAProgramThatClosesItsOutputAndKeepsRunning) {
  testing::TempDir dir;
  // Closing the output brings end of file long before the program ends, so the time bound must
  // cover the wait for its exit too.
  const std::string tool = writeScript(dir, "tool", "echo done; exec >&-; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(captureOutput(tool, {}, 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(CaptureOutput, KeepsAtMostTheLimitOfALongOutput) {
  testing::TempDir dir;
  const std::string tool = writeScript(dir, "tool", "head -c 200000 /dev/zero");
  const auto output = captureOutput(tool, {}, 5s);
  ASSERT_TRUE(output.has_value());
  // The output is cut at the limit, and the call still succeeds rather than failing for the
  // excess.
  EXPECT_EQ(output->size(), kMaxCapturedOutput);
}

}  // namespace
}  // namespace ombrelyte::cli
