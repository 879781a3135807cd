#include "selfupdate/update_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace ombrelyte::selfupdate {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// TMPDIR points at a scratch folder for the test's length.
class UpdateDirTest : public ::testing::Test {
 protected:
  // Remains of `count` killed installations, as the attack left them.
  void leaveFolders(int count) const {
    for (int i = 0; i < count; ++i) {
      const std::string dir = "ombrelyte-update-" + std::to_string(i);
      std::filesystem::create_directory(tmp_.file(dir));
      tmp_.write(dir + "/installer-output", "dpkg output");
    }
  }

  TempDir tmp_;
  test::ScopedTmpdir scopedTmpdir_{tmp_.path()};
};

// The soft limit on open descriptors lowered for the object's lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = std::min(limit, old_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

long entriesIn(const std::string& dir) {
  std::error_code ec;
  return std::distance(std::filesystem::directory_iterator(dir, ec),
                       std::filesystem::directory_iterator());
}

TEST_F(UpdateDirTest, APrivateFolderWithALockedOutputFileThatGoesWithIt) {
  std::string path;
  {
    auto dir = UpdateDir::create();
    ASSERT_TRUE(dir) << dir.error().message;
    path = dir->path();
    EXPECT_THAT(path, StartsWith(tmp_.path() + "/ombrelyte-update-"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_THAT(tmp_.list(), ElementsAre(path.substr(tmp_.path().size() + 1)));
    // Another holder cannot take the lock while the folder is in use.
    const UniqueFd other(::open((path + "/installer-output").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  }
  EXPECT_THAT(tmp_.list(), IsEmpty());
}

TEST_F(UpdateDirTest, AFolderStaysWhileAnotherProcessHoldsTheOutputFile) {
  std::optional<UniqueFd> installer;
  {
    auto dir = UpdateDir::create();
    ASSERT_TRUE(dir);
    // What an installer holds: a copy of the descriptor, sharing the lock.
    installer.emplace(::fcntl(dir->outputFd(), F_DUPFD_CLOEXEC, 0));
  }
  EXPECT_THAT(tmp_.list(), ::testing::SizeIs(1));
  removeLeftoverUpdateDirs(Context::background());
  EXPECT_THAT(tmp_.list(), ::testing::SizeIs(1));
  installer.reset();
  removeLeftoverUpdateDirs(Context::background());
  EXPECT_THAT(tmp_.list(), IsEmpty());
}

TEST_F(UpdateDirTest, LeftoversAreOnlyOurOwnRealFolders) {
  for (const char* dir :
       {"ombrelyte-update-killed", "ombrelyte-update-early", "elsewhere", "other-folder"}) {
    std::filesystem::create_directory(tmp_.file(dir));
  }
  // Remains of a daemon that was killed: one with its output file, one from before it.
  tmp_.write("ombrelyte-update-killed/installer-output", "dpkg output");
  tmp_.write("ombrelyte-update-killed/ombrelyte-client-0.11.0.deb", "package");
  // Not ours to touch.
  tmp_.write("elsewhere/keep", "x");
  std::filesystem::create_directory_symlink(tmp_.file("elsewhere"),
                                            tmp_.file("ombrelyte-update-link"));
  tmp_.write("ombrelyte-update-file", "x");
  tmp_.write("other-folder/installer-output", "x");

  removeLeftoverUpdateDirs(Context::background());
  EXPECT_THAT(tmp_.list(), UnorderedElementsAre("elsewhere", "ombrelyte-update-link",
                                                "ombrelyte-update-file", "other-folder"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.file("elsewhere/keep")));
}

// The stop of a daemon that found 50,000 of them waited for the whole sweep.
TEST_F(UpdateDirTest, AStoppedSweepLeavesTheRestToTheNext) {
  leaveFolders(2000);
  CancelSource stop;
  stop.cancel();
  removeLeftoverUpdateDirs(stop.context());
  EXPECT_THAT(tmp_.list(), SizeIs(2000)) << "stopped at once";
  removeLeftoverUpdateDirs(Context::background());
  EXPECT_THAT(tmp_.list(), IsEmpty());
}

TEST_F(UpdateDirTest, AStopInsideAFolderLeavesItHalfRemovedForTheNextSweep) {
  constexpr long kFiles = 10000;
  const std::string dir = tmp_.file("ombrelyte-update-big");
  std::filesystem::create_directory(dir);
  tmp_.write("ombrelyte-update-big/installer-output", "dpkg output");
  for (long i = 0; i < kFiles; ++i) test::writeRaw(dir + "/" + std::to_string(i), "");
  CancelSource stop;
  // Stops the sweep once it has begun on the folder.
  const std::string first = dir + "/" + test::firstListed(dir);
  std::thread signal([&] {
    while (std::filesystem::exists(first)) std::this_thread::yield();
    stop.cancel();
  });
  removeLeftoverUpdateDirs(stop.context());
  signal.join();
  EXPECT_THAT(tmp_.list(), ElementsAre("ombrelyte-update-big"));
  EXPECT_GT(entriesIn(dir), kFiles / 2) << "stopped early";
  removeLeftoverUpdateDirs(Context::background());
  EXPECT_THAT(tmp_.list(), IsEmpty());
}

// systemd gives a service 1,024 descriptors; a removal that holds one for each level of the
// tree stopped there.
TEST_F(UpdateDirTest, ATreeDeeperThanTheDescriptorLimitGoesToo) {
  std::filesystem::create_directory(tmp_.file("elsewhere"));
  tmp_.write("elsewhere/keep", "x");
  std::filesystem::create_directory(tmp_.file("ombrelyte-update-deep"));
  tmp_.write("ombrelyte-update-deep/installer-output", "dpkg output");
  ASSERT_TRUE(test::makeNestedFolders(tmp_.file("ombrelyte-update-deep"), 1500));
  // On the way down: links that lead out, which are removed as links.
  std::filesystem::create_directory_symlink(tmp_.file("elsewhere"),
                                            tmp_.file("ombrelyte-update-deep/d/out"));
  std::filesystem::create_symlink(tmp_.file("elsewhere/keep"),
                                  tmp_.file("ombrelyte-update-deep/d/d/keep"));
  {
    const DescriptorLimit limit(1024);
    removeLeftoverUpdateDirs(Context::background());
  }
  EXPECT_THAT(tmp_.list(), ElementsAre("elsewhere"));
  EXPECT_EQ(test::readFile(tmp_.file("elsewhere/keep")).value_or(""), "x");
}

}  // namespace
}  // namespace ombrelyte::selfupdate
