#include "selfupdate/update_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace ombrelyte::selfupdate {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// TMPDIR points at a scratch folder for the test's length.
class UpdateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tmp = std::getenv("TMPDIR")) oldTmp_ = tmp;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  TempDir tmp_;
  std::optional<std::string> oldTmp_;
};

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
  removeLeftoverUpdateDirs();
  EXPECT_THAT(tmp_.list(), ::testing::SizeIs(1));
  installer.reset();
  removeLeftoverUpdateDirs();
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

  removeLeftoverUpdateDirs();
  EXPECT_THAT(tmp_.list(), UnorderedElementsAre("elsewhere", "ombrelyte-update-link",
                                                "ombrelyte-update-file", "other-folder"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.file("elsewhere/keep")));
}

}  // namespace
}  // namespace ombrelyte::selfupdate
