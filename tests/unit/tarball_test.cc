#include "selfupdate/tarball.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/selfupdate_fixtures.h"
#include "support/temp_dir.h"

namespace ombrelyte::selfupdate {
namespace {

using test::makeTarball;
using test::TarEntry;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = TarEntry::Type;

constexpr const char* kNoBinary = "Tarball enthält keine ombrelyte-client-Binary";

class ExtractBinaryTest : public ::testing::Test {
 protected:
  std::string package(const std::vector<TarEntry>& entries, bool gzip = true) {
    return dir_.write("package.tar.gz", makeTarball(entries, gzip));
  }
  TempDir dir_;
};

TEST_F(ExtractBinaryTest, TakesTheFirstRegularFileOfThatNameUnderAnyFolder) {
  const auto path = package({
      {.name = "dist/", .type = Type::kDirectory},
      {.name = "dist/README", .content = "lies mich"},
      {.name = "dist/ombrelyte-client.sig", .content = "not it"},
      {.name = "dist/xombrelyte-client", .content = "not it"},
      {.name = "dist/ombrelyte-client", .content = "new program"},
      {.name = "ombrelyte-client", .content = "second one"},
  });
  const auto content = extractBinary(path);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, "new program");
}

TEST_F(ExtractBinaryTest, EntriesOfThatNameThatAreNoRegularFileDoNotCount) {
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
    EXPECT_EQ(content.error().text(), kNoBinary) << "archive " << i;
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
  for (std::size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) damaged[i] ^= 0x5a;
  const std::string cut = good.substr(0, good.size() / 2);
  const std::string plainTar =
      makeTarball({{.name = "ombrelyte-client", .content = "program"}}, false);

  for (const auto& [name, bytes] :
       {std::pair{"damaged", damaged}, std::pair{"cut", cut}, std::pair{"plain_tar", plainTar},
        std::pair{"not_an_archive", std::string("hello")}}) {
    const auto content = extractBinary(dir_.write("p.tar.gz", bytes));
    ASSERT_FALSE(content) << name;
    EXPECT_NE(content.error().text(), kNoBinary) << name;
    EXPECT_FALSE(content.error().text().empty()) << name;
  }
  const auto missing = extractBinary(dir_.file("absent.tar.gz"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("absent.tar.gz"));
}

TEST_F(ExtractBinaryTest, AnExecutableOverTheCapIsRefusedWithoutReadingOn) {
  // 1 KiB of program, then zeros just past the cap: a few hundred KiB compressed.
  const auto path = package({{.name = "ombrelyte-client",
                              .content = std::string(1024, 'p'),
                              .zeros = kMaxPackageBytes - 1024 + 1}});
  const auto content = extractBinary(path);
  ASSERT_FALSE(content);
  EXPECT_THAT(content.error().text(), HasSubstr("größer als 134217728 Bytes"));

  const auto exact = extractBinary(
      package({{.name = "ombrelyte-client", .content = "p", .zeros = kMaxPackageBytes - 1}}));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), kMaxPackageBytes);
}

TEST_F(ExtractBinaryTest, AGzipBombInASkippedEntryEndsEarly) {
  const auto path = package({
      {.name = "filler", .zeros = kMaxInflatedBytes + (1 << 20)},
      {.name = "ombrelyte-client", .content = "program"},
  });
  EXPECT_LT(std::filesystem::file_size(path), 2u << 20);
  const auto start = std::chrono::steady_clock::now();
  const auto content = extractBinary(path);
  ASSERT_FALSE(content);
  EXPECT_THAT(content.error().text(), HasSubstr("entpackt mehr als 268435456 Bytes"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A smaller skipped entry is read past.
  EXPECT_TRUE(extractBinary(path, {.maxInflatedBytes = kMaxInflatedBytes * 2}));
}

TEST_F(ExtractBinaryTest, AFloodOfEmptyEntriesCountsToo) {
  std::vector<TarEntry> entries(1000, TarEntry{.name = "leer"});
  entries.push_back({.name = "ombrelyte-client", .content = "program"});
  const auto path = package(entries);
  const auto content = extractBinary(path, {.maxInflatedBytes = 100 * 1024});
  ASSERT_FALSE(content);
  EXPECT_THAT(content.error().text(), HasSubstr("entpackt mehr als 102400 Bytes"));
  EXPECT_EQ(extractBinary(path).value_or(""), "program");
}

class ReplaceBinaryTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReplaceBinaryTest, ReplacesTheFileBehindALinkInOneStep) {
  std::filesystem::create_directory(dir_.file("bin"));
  std::filesystem::create_directory(dir_.file("opt"));
  const std::string real = dir_.write("opt/ombrelyte-client", "old program", 0700);
  std::filesystem::create_symlink(real, dir_.file("bin/ombrelyte-client"));
  const std::string package = dir_.write(
      "update.tar.gz", makeTarball({{.name = "dist/ombrelyte-client", .content = "new program"}}));

  ASSERT_TRUE(replaceBinaryAt(package, dir_.file("bin/ombrelyte-client")));

  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("bin/ombrelyte-client")));
  EXPECT_EQ(test::readWhole(real), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::filesystem::directory_entry(dir_.file("opt")).exists(), true);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("opt")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ReplaceBinaryTest, AFailureLeavesTheProgramAndNoTemporaryFile) {
  std::filesystem::create_directory(dir_.file("opt"));
  const std::string real = dir_.write("opt/ombrelyte-client", "old program", 0755);
  const std::string package =
      dir_.write("update.tar.gz", makeTarball({{.name = "dist/other", .content = "x"}}));

  const auto status = replaceBinaryAt(package, real);

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), kNoBinary);
  EXPECT_EQ(test::readWhole(real), "old program");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("opt")),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace ombrelyte::selfupdate
