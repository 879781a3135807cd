/*
 * Follows an update from the package to the installed program. extractBinary reads the executable
 * out of a gzip tarball, replaceBinaryAt puts it beside the current program as a candidate, runs
 * it with `version` and swaps it in, and removeLeftoverCandidates clears candidates that a killed
 * run left behind. The candidate's name and lock tie the last two together: the sweep goes by the
 * name and spares a file that is still locked. Packages come from makeTarball, and two tests fork
 * real processes that they must kill and reap themselves.
 */
#include "selfupdate/tarball.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "support/selfupdate_fixtures.h"
#include "support/temp_dir.h"

namespace ombrelyte::selfupdate {
namespace {

using test::makeTarball;
using test::TarEntry;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using Type = TarEntry::Type;

// Means that the archive could be read but held no such program. The test of broken packages
// checks that its errors differ from this one.
constexpr const char* kNoBinary = "Tarball enthält keine ombrelyte-client-Binary";

class ExtractBinaryTest : public ::testing::Test {
 protected:
  // Each call writes to the same name, so a path from an earlier call leads to the newest package.
  std::string package(const std::vector<TarEntry>& entries, bool gzip = true) {
    return dir_.write("package.tar.gz", makeTarball(entries, gzip));
  }
  TempDir dir_;
};

TEST_F(ExtractBinaryTest, TakesTheFirstRegularFileOfThatNameUnderAnyFolder) {
  // Names that only extend or contain the wanted one come first and must be passed over. Two
  // entries then match, and the earlier one wins.
  const auto path = package({
      {.name = "dist/", .type = Type::kDirectory},
      {.name = "dist/README", .content = "lies mich"},
      {.name = "dist/ombrelyte-client.sig", .content = "not it"},
      {.name = "dist/xombrelyte-client", .content = "not it"},
      {.name = "dist/ombrelyte-client", .content = "new program"},
      {.name = "ombrelyte-client", .content = "second one"},
  });
  const auto content = extractBinary(path);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "new program");
}

TEST_F(ExtractBinaryTest, EntriesOfThatNameThatAreNoRegularFileDoNotCount) {
  // A folder, a symbolic link and a hard link of the right name, then an archive without entries.
  // Accepting the links would mean taking content from some other file, such as /bin/sh.
  const std::vector<std::vector<TarEntry>> archives = {
      {{.name = "dist/ombrelyte-client/", .type = Type::kDirectory}},
      {{.name = "ombrelyte-client", .type = Type::kSymlink, .target = "/bin/sh"}},
      {{.name = "real", .content = "x"},
       {.name = "dist/ombrelyte-client", .type = Type::kHardlink, .target = "real"}},
      {},
  };
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const auto content = extractBinary(package(archives[i]));
    ASSERT_FALSE(content) << "archive " << i;
    EXPECT_EQ(content.error().message, kNoBinary) << "archive " << i;
  }
  // The regular file after such entries is found.
  auto withFile = archives[1];
  withFile.push_back({.name = "bin/ombrelyte-client", .content = "program"});
  EXPECT_EQ(extractBinary(package(withFile)).value_or(""), "program");
}

TEST_F(ExtractBinaryTest, BrokenPackagesFailWithTheReadersText) {
  const std::string good =
      makeTarball({{.name = "ombrelyte-client", .content = std::string(100000, 'p')}});
  std::string damaged = good;
  // XOR with a value other than zero changes each of the 64 bytes for certain. The start of the
  // file is left alone, so the gzip header can still be read and the damage shows only while
  // unpacking.
  for (std::size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) damaged[i] ^= 0x5a;
  const std::string cut = good.substr(0, good.size() / 2);
  // Holds the program, but without gzip around it, and is refused all the same.
  const std::string plainTar =
      makeTarball({{.name = "ombrelyte-client", .content = "program"}}, false);

  for (const auto& [name, bytes] :
       {std::pair{"damaged", damaged}, std::pair{"cut", cut}, std::pair{"plain_tar", plainTar},
        std::pair{"not_an_archive", std::string("hello")}}) {
    const auto content = extractBinary(dir_.write("p.tar.gz", bytes));
    ASSERT_FALSE(content) << name;
    EXPECT_NE(content.error().message, kNoBinary) << name;
    EXPECT_FALSE(content.error().message.empty()) << name;
  }
  const auto missing = extractBinary(dir_.file("absent.tar.gz"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("absent.tar.gz"));
}

// The tar library is loaded only to read a package; where it cannot be, the update fails with
// the loader's reason and the program goes on.
TEST_F(ExtractBinaryTest, ATarLibraryThatCannotBeLoadedIsAnError) {
  const auto path = package({{.name = "ombrelyte-client", .content = "program"}});
  struct Case {
    std::string library;
    std::string named;
  };
  // Three ways to fail: no such library, a file that is no shared object, and a real library
  // without the needed functions. libz loads, but archive_read_new is not found in it.
  const Case cases[] = {
      {"libombrelyte-absent.so.0", "libombrelyte-absent.so.0"},
      {dir_.write("libarchive.so.13", "not an object"), "libarchive.so.13"},
      {"libz.so.1", "archive_read_new"},
  };
  for (const auto& c : cases) {
    const auto content = extractBinary(path, {}, c.library);
    ASSERT_FALSE(content) << c.library;
    EXPECT_THAT(content.error().message, ::testing::StartsWith("tar-Bibliothek nicht ladbar: "));
    EXPECT_THAT(content.error().message, HasSubstr(c.named));
  }
  // The same process can still load the real library after the three failures.
  EXPECT_EQ(extractBinary(path, {}, kTarLibraryName).value_or(""), "program");
}

TEST_F(ExtractBinaryTest, AnExecutableOverTheCapIsRefusedWithoutReadingOn) {
  // 1 KiB of program, then zeros just past the cap: a few hundred KiB compressed.
  const auto path = package({{.name = "ombrelyte-client",
                              .content = std::string(1024, 'p'),
                              .zeros = kMaxPackageBytes - 1024 + 1}});
  const auto content = extractBinary(path);
  ASSERT_FALSE(content);
  // The content is 1024 + (cap - 1024 + 1) bytes, one more than the cap of 128 MiB.
  EXPECT_THAT(content.error().message, HasSubstr("größer als 134217728 Bytes"));

  // One byte and cap - 1 zeros make exactly the cap, which is still accepted.
  const auto exact = extractBinary(
      package({{.name = "ombrelyte-client", .content = "p", .zeros = kMaxPackageBytes - 1}}));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kMaxPackageBytes);
}

TEST_F(ExtractBinaryTest, AGzipBombInASkippedEntryEndsEarly) {
  // The filler is never wanted, yet unpacking it to get past it counts against the limit. It
  // exceeds the 256 MiB by 1 MiB, so doubling the limit, as the end of the test does, lets the
  // reader reach the program.
  const auto path = package({
      {.name = "filler", .zeros = kMaxInflatedBytes + (1 << 20)},
      {.name = "ombrelyte-client", .content = "program"},
  });
  // Under 2 MiB on disk, so the size of the package gives no hint of what it unpacks to.
  EXPECT_LT(std::filesystem::file_size(path), 2u << 20);
  const auto start = std::chrono::steady_clock::now();
  const auto content = extractBinary(path);
  ASSERT_FALSE(content);
  EXPECT_THAT(content.error().message, HasSubstr("entpackt mehr als 268435456 Bytes"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A smaller skipped entry is read past.
  EXPECT_TRUE(extractBinary(path, {.maxInflatedBytes = kMaxInflatedBytes * 2}));
}

TEST_F(ExtractBinaryTest, AFloodOfEmptyEntriesCountsToo) {
  // An entry without content still takes a 512-byte header. A thousand of them make 512000 bytes,
  // past the 102400 allowed below but far under the default limit.
  std::vector<TarEntry> entries(1000, TarEntry{.name = "leer"});
  entries.push_back({.name = "ombrelyte-client", .content = "program"});
  const auto path = package(entries);
  const auto content = extractBinary(path, {.maxInflatedBytes = 100 * 1024});
  ASSERT_FALSE(content);
  EXPECT_THAT(content.error().message, HasSubstr("entpackt mehr als 102400 Bytes"));
  EXPECT_EQ(extractBinary(path).value_or(""), "program");
}

// A stand-in for a program of the given version: answers `version` as the client does.
std::string programOf(const std::string& version) {
  // The echo ends the version with a line feed, which the version check requires. Called with any
  // other argument, the script prints nothing and fails.
  return "#!/bin/sh\n[ \"$1\" = version ] && echo " + version + "\n";
}

class ReplaceBinaryTest : public ::testing::Test {
 protected:
  std::string tarball(const std::string& program) {
    return dir_.write("update.tar.gz",
                      makeTarball({{.name = "dist/ombrelyte-client", .content = program}}));
  }
  // Counts what lies directly in the folder. A result of 1 means the program alone, with no
  // candidate left beside it.
  long filesIn(const std::string& dir) {
    return std::distance(std::filesystem::directory_iterator(dir_.file(dir)),
                         std::filesystem::directory_iterator());
  }
  TempDir dir_;
};

TEST_F(ReplaceBinaryTest, ReplacesTheFileBehindALinkInOneStep) {
  std::filesystem::create_directory(dir_.file("bin"));
  std::filesystem::create_directory(dir_.file("opt"));
  const std::string real = dir_.write("opt/ombrelyte-client", "old program", 0700);
  // The link and the program lie in different folders. A rename over the link's own path would
  // replace the link and leave the old program in opt.
  std::filesystem::create_symlink(real, dir_.file("bin/ombrelyte-client"));

  ASSERT_TRUE(replaceBinaryAt(Context::background(), tarball(programOf("0.11.0")),
                              dir_.file("bin/ombrelyte-client"), "0.11.0"));

  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("bin/ombrelyte-client")));
  EXPECT_EQ(test::readFile(real).value_or(""), programOf("0.11.0"));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The old file had mode 0700, so the mode is set anew and not taken over from it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(filesIn("opt"), 1);
}

TEST_F(ReplaceBinaryTest, AFailureLeavesTheProgramAndNoTemporaryFile) {
  std::filesystem::create_directory(dir_.file("opt"));
  const std::string real = dir_.write("opt/ombrelyte-client", "old program", 0755);
  // A sound package without the program, so the failure comes from extractBinary, whose text is
  // passed on unchanged.
  const std::string package =
      dir_.write("update.tar.gz", makeTarball({{.name = "dist/other", .content = "x"}}));

  const auto status = replaceBinaryAt(Context::background(), package, real, "0.11.0");

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, kNoBinary);
  EXPECT_EQ(test::readFile(real).value_or(""), "old program");
  EXPECT_EQ(filesIn("opt"), 1);
}

TEST_F(ReplaceBinaryTest, AProgramThatDoesNotReportTheVersionIsNotInstalled) {
  struct Case {
    const char* name;
    std::string program;
    std::string error;
  };
  // The candidate is really run, so it can fail at its start, by its output or by its end. A right
  // version does not help if the exit status is 3, and a version without a line feed is refused
  // although the message then shows two equal texts. The ELF literal is split after \x7f because
  // the E would otherwise be read as a further hex digit.
  const Case cases[] = {
      {"empty", "", "ombrelyte-client aus dem Tarball nicht startbar: Exec format error"},
      {"foreign",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(200, '\0'),
       "ombrelyte-client aus dem Tarball nicht startbar: Exec format error"},
      {"other_version", programOf("0.9.0"),
       "ombrelyte-client aus dem Tarball meldet Version \"0.9.0\" statt \"0.11.0\""},
      {"version_without_line_feed", "#!/bin/sh\nprintf 0.11.0\n",
       "ombrelyte-client aus dem Tarball meldet Version \"0.11.0\" statt \"0.11.0\""},
      {"version_on_standard_error", "#!/bin/sh\necho 0.11.0 >&2\n",
       "ombrelyte-client aus dem Tarball meldet Version \"\" statt \"0.11.0\""},
      {"failing", "#!/bin/sh\necho 0.11.0\nexit 3\n",
       "ombrelyte-client aus dem Tarball (version): Exit-Status 3"},
      {"crashing", "#!/bin/sh\necho 0.11.0\nkill -SEGV $$\n",
       "ombrelyte-client aus dem Tarball (version): durch Signal 11 (Segmentation fault) beendet"},
  };
  std::filesystem::create_directory(dir_.file("opt"));
  // Written once for the whole loop: the old program must survive all the failures one after
  // another.
  const std::string real = dir_.write("opt/ombrelyte-client", "old program", 0755);
  for (const auto& c : cases) {
    const auto status = replaceBinaryAt(Context::background(), tarball(c.program), real, "0.11.0");
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message, c.error) << c.name;
    EXPECT_EQ(test::readFile(real).value_or(""), "old program") << c.name;
    EXPECT_EQ(filesIn("opt"), 1) << c.name;
  }
}

TEST_F(ReplaceBinaryTest, ARunningProgramReplacedOnDiskIsInstalledWhereItWasStarted) {
  std::filesystem::create_directory(dir_.file("opt"));
  const std::string started = dir_.file("opt/ombrelyte-client");
  // A copy of sleep gives a running process whose file lies in the test's own folder and can be
  // replaced there.
  std::filesystem::copy_file("/bin/sleep", started);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(started.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  // Wait for the exec before the file is swapped under it.
  for (int i = 0; i < 500 && std::filesystem::read_symlink(exe) != started; ++i) ::usleep(10000);
  // Written under another name and then renamed, which gives the path a new file. Writing into the
  // running executable itself would fail as busy.
  dir_.write("opt/.replacement", "by hand", 0755);
  std::filesystem::rename(dir_.file("opt/.replacement"), started);
  // The kernel adds " (deleted)" to the link once the running file has lost its name, even though
  // another file now has that name. replaceBinaryAt gets this link and must still find the
  // original path.
  ASSERT_EQ(std::filesystem::read_symlink(exe).string(), started + " (deleted)");

  const auto status =
      replaceBinaryAt(Context::background(), tarball(programOf("0.11.0")), exe, "0.11.0");

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the process is killed and reaped, because a failed ASSERT_TRUE returns at
  // once and would leave it running.
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(test::readFile(started).value_or(""), programOf("0.11.0"));
  // Also shows that no file with " (deleted)" in its name was created.
  EXPECT_EQ(filesIn("opt"), 1);
}

// What a daemon killed during the version check leaves beside the program.
class LeftoverCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.file("opt"));
    std::filesystem::create_directory(dir_.file("bin"));
    std::filesystem::create_directory(dir_.file("elsewhere"));
    program_ = dir_.write("opt/ombrelyte-client", "program", 0755);
    // Started through a link, as /proc/self/exe is: the folder is the program's own.
    std::filesystem::create_symlink(program_, dir_.file("bin/ombrelyte-client"));
  }
  // The order of a directory listing is not specified, so tests that expect several names compare
  // without order.
  std::vector<std::string> inOpt() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("opt"))) {
      names.push_back(e.path().filename());
    }
    return names;
  }
  TempDir dir_;
  // The path of the program itself, not of the link in bin.
  std::string program_;
};

TEST_F(LeftoverCandidatesTest, OnlyOurOwnUnusedTemporaryFilesBesideTheProgramGo) {
  // These two must go: the program's name with a dot in front and a number behind. The number may
  // be as large as 4294967295, and the mode makes no difference.
  dir_.write("opt/.ombrelyte-client.123", "candidate", 0755);
  dir_.write("opt/.ombrelyte-client.4294967295", "candidate", 0600);
  // Not ours: other names, other kinds of file, other folders.
  for (const char* name :
       {"opt/.ombrelyte-client.12a", "opt/.ombrelyte-client.", "opt/ombrelyte-client.5",
        "opt/.ombrelyte-client.5.6", "opt/.other.7", "opt/.ombrelyte-client-2.8",
        "bin/.ombrelyte-client.9", "elsewhere/.ombrelyte-client.10", "elsewhere/victim"}) {
    dir_.write(name, "x", 0755);
  }
  // From here on the names fit but the files do not: a symbolic link, a folder, a FIFO and a file
  // with a second name elsewhere. Neither the links nor the victim they lead to may be touched.
  std::filesystem::create_symlink(dir_.file("elsewhere/victim"),
                                  dir_.file("opt/.ombrelyte-client.20"));
  std::filesystem::create_directory(dir_.file("opt/.ombrelyte-client.21"));
  dir_.write("opt/.ombrelyte-client.21/inside", "x");
  ASSERT_EQ(::mkfifo(dir_.file("opt/.ombrelyte-client.22").c_str(), 0600), 0);
  std::filesystem::create_hard_link(dir_.file("elsewhere/victim"),
                                    dir_.file("opt/.ombrelyte-client.23"));
  // Only root can give a file to another user, so this case is left out for other users.
  if (::geteuid() == 0) {
    const std::string foreign = dir_.write("opt/.ombrelyte-client.24", "x", 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  // One that a writer still holds.
  const std::string held = dir_.write("opt/.ombrelyte-client.25", "x", 0600);
  // An flock belongs to the opened file, not to the process. The sweep runs in this same process,
  // but it meets the lock as a stranger would once it opens the file anew.
  UniqueFd lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  // Taken before the sweep, so that the expectation is this listing less the two candidates,
  // whether or not the root-only file was made.
  const std::vector<std::string> before = inOpt();
  // Called with the link in bin, yet the folder to sweep is opt, where the program lies. The
  // matching name in bin must stay.
  removeLeftoverCandidates(Context::background(), dir_.file("bin/ombrelyte-client"));

  std::vector<std::string> expected;
  for (const auto& name : before) {
    if (name != ".ombrelyte-client.123" && name != ".ombrelyte-client.4294967295") {
      expected.push_back(name);
    }
  }
  EXPECT_THAT(inOpt(), ::testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(test::readFile(program_).value_or(""), "program");
  EXPECT_EQ(test::readFile(dir_.file("elsewhere/victim")).value_or(""), "x");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("bin/.ombrelyte-client.9")));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("elsewhere/.ombrelyte-client.10")));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("opt/.ombrelyte-client.21/inside")));

  // Closing the descriptor ends the lock. Nothing else about the file has changed, so the lock
  // alone had kept it.
  lock.reset();
  removeLeftoverCandidates(Context::background(), dir_.file("bin/ombrelyte-client"));
  EXPECT_FALSE(std::filesystem::exists(held)) << "free once its writer is gone";
}

TEST_F(LeftoverCandidatesTest, AStoppedSweepLeavesThemForTheNext) {
  dir_.write("opt/.ombrelyte-client.123", "candidate", 0755);
  CancelSource stop;
  // Cancelled before the sweep begins, so it must return without removing even the first file.
  stop.cancel();
  removeLeftoverCandidates(stop.context(), program_);
  EXPECT_THAT(inOpt(), UnorderedElementsAre("ombrelyte-client", ".ombrelyte-client.123"));
  removeLeftoverCandidates(Context::background(), program_);
  EXPECT_THAT(inOpt(), ElementsAre("ombrelyte-client"));
}

// A SIGKILL of the daemon during the version check orphans the candidate, which runs on
// wherever no cgroup ends it: its file stays while it runs and goes once it has ended.
// A daemon killed while its candidate hangs takes the candidate along, and with it the lock,
// so that the next start's sweep removes the file.
TEST_F(LeftoverCandidatesTest, ACandidateDiesWithItsDaemonAndTheNextSweepRemovesItsFile) {
  const std::string pidFile = dir_.file("candidate");
  // The script writes its process id under a .part name and renames it, so the file is complete as
  // soon as it exists. exec keeps the id, so the sleeping process is the candidate itself.
  const std::string package =
      dir_.write("update.tar.gz",
                 makeTarball({{.name = "ombrelyte-client",
                               .content = "#!/bin/sh\necho $$ > " + pidFile + ".part\nmv " +
                                          pidFile + ".part " + pidFile + "\nexec sleep 30\n"}}));
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  // The child plays the daemon. The candidate sleeps, so the child waits in the version check
  // until it is killed. Should it return, _exit ends it without running the rest of the tests a
  // second time.
  if (daemon == 0) {
    (void)replaceBinaryAt(Context::background(), package, program_, "0.11.0");
    ::_exit(0);
  }
  // Waits up to 1000 * 5 ms for the candidate to run; killing the daemon earlier would test
  // nothing.
  for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  const std::string candidate = test::readFile(pidFile).value_or("");
  ASSERT_FALSE(candidate.empty());
  const std::string pid = candidate.substr(0, candidate.find('\n'));
  // The test killed the daemon alone, so the end of this process shows that the candidate goes
  // with it. It must be gone before the sweep, since its lock would keep the file.
  ASSERT_TRUE(test::processEnds(pid));
  ASSERT_THAT(inOpt(), SizeIs(2)) << "the candidate's file is left";

  removeLeftoverCandidates(Context::background(), program_);
  EXPECT_THAT(inOpt(), ElementsAre("ombrelyte-client"));
  EXPECT_EQ(test::readFile(program_).value_or(""), "program");
}

}  // namespace
}  // namespace ombrelyte::selfupdate
