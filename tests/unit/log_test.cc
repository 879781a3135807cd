/*
 * Checks the lines that logging writes to standard output, in the timestamped form and in the
 * journal form. A test sets or clears JOURNAL_STREAM and calls initLogging() before it captures
 * output, because the form depends on both. captureStdout() redirects the descriptor of the whole
 * process, so threads started in its body are captured too.
 */
#include "cli/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

// Runs `body` with standard output sent to a fresh file and returns what was written.
template <typename F>
std::string captureStdout(F body) {
  // mkstemp() writes the final name into this array, so it cannot be a string constant.
  char path[] = "/tmp/ombrelyte-log-XXXXXX";
  const int fd = ::mkstemp(path);
  // Keeps the real standard output open so that it can be put back after the body.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // Threads must be joined and output flushed before the body returns; later output goes to the
  // restored descriptor.
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::string out = test::readFile(path).value_or("");
  ::unlink(path);
  return out;
}

TEST(LogTest, PlainForm) {
  ::unsetenv("JOURNAL_STREAM");
  initLogging();
  const std::string out = captureStdout([] {
    logLine(LogLevel::kInfo, "Hallo");
    logLine(LogLevel::kError, "zwei\nZeilen");
    coreLog().debug("unsichtbar");
    coreLog().warn("Achtung");
  });
  // The line breaks in the raw string are part of the pattern. A second message line gets no
  // timestamp, and since the whole output must match, the debug text cannot have been written.
  const std::regex form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] Hallo
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ERROR\] zwei
Zeilen
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARN\] Achtung
)");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

TEST(LogTest, JournalForm) {
  ::setenv("JOURNAL_STREAM", "8:12345", 1);
  initLogging();
  const std::string out = captureStdout([] {
    coreLog().info("Beende auf Signal.");
    coreLog().warn("w");
    coreLog().error("e");
    logLine(LogLevel::kDebug, "d");
    coreLog().debug("dropped");
    Log().error("no sink, no output");
  });
  // The prefixes are syslog priorities: 6 info, 4 warning, 3 error, 7 debug. logLine() writes a
  // debug line where coreLog() drops it.
  EXPECT_EQ(out, "<6>Beende auf Signal.\n<4>w\n<3>e\n<7>d\n");
  ::setenv("JOURNAL_STREAM", "", 1);
  // An empty JOURNAL_STREAM counts as unset and gives the plain form.
  initLogging();
  EXPECT_NE(captureStdout([] { logLine(LogLevel::kInfo, "x"); }).find("[INFO] x"),
            std::string::npos);
  ::unsetenv("JOURNAL_STREAM");
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  ::setenv("JOURNAL_STREAM", "1", 1);
  initLogging();
  // Long lines of one letter each: if two writes mixed, a line would equal neither text. Two
  // threads with 200 lines each must give 400.
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  const std::string out = captureStdout([&] {
    std::thread t1([&] {
      for (int i = 0; i < 200; ++i) logLine(LogLevel::kInfo, a);
    });
    std::thread t2([&] {
      for (int i = 0; i < 200; ++i) logLine(LogLevel::kInfo, b);
    });
    t1.join();
    t2.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line == "<6>" + a || line == "<6>" + b);
    ++count;
  }
  EXPECT_EQ(count, 400);
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace ombrelyte::cli
