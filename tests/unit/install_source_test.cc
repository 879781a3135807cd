#include "selfupdate/install_source.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ombrelyte::selfupdate {
namespace {

constexpr std::string_view kSite = "https://download.example";

class InstallSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "marker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string marker(const std::string& content) {
    const std::string path = dir_ + "/install-source";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string missing() const { return dir_ + "/absent"; }

  std::string dir_;
};

TEST_F(InstallSourceTest, ReadsTheMarkerWord) {
  struct Case {
    const char* content;
    InstallSource source;
  };
  const Case cases[] = {
      {"deb", InstallSource::kDeb},         {" Deb\n", InstallSource::kDeb},
      {"RPM", InstallSource::kRpm},         {"\ttarball\r\n", InstallSource::kTarball},
      {"debian", InstallSource::kUnknown},  {"deb rpm", InstallSource::kUnknown},
      {"unknown", InstallSource::kUnknown}, {"", InstallSource::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readInstallSource(marker(c.content)), c.source) << "'" << c.content << "'";
  }
  EXPECT_EQ(readInstallSource(missing()), InstallSource::kUnknown);
}

TEST_F(InstallSourceTest, ReadsTheMarkerAfreshEachTime) {
  const std::string path = marker("deb");
  EXPECT_EQ(readInstallSource(path), InstallSource::kDeb);
  marker("rpm");
  EXPECT_EQ(readInstallSource(path), InstallSource::kRpm);
}

TEST_F(InstallSourceTest, UnreadableMarkerIsUnknown) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = marker("deb");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_EQ(readInstallSource(path), InstallSource::kUnknown);
}

#if defined(__x86_64__) || defined(__aarch64__)
TEST_F(InstallSourceTest, ManifestURLNamesSourceAndArchitecture) {
#if defined(__x86_64__)
  const char *deb = "amd64", *rpm = "x86_64", *tarball = "amd64";
#else
  const char *deb = "arm64", *rpm = "aarch64", *tarball = "arm64";
#endif
  const std::string base = std::string(kSite) + "/downloads/linux/";
  const auto manifestUrl = [&](const std::string& word) {
    return planSelfUpdate(marker(word), kSite).manifestUrl;
  };
  EXPECT_EQ(manifestUrl("deb"), base + "latest-deb-" + deb + ".json");
  EXPECT_EQ(manifestUrl("rpm"), base + "latest-rpm-" + rpm + ".json");
  EXPECT_EQ(manifestUrl("tarball"), base + "latest-tarball-" + tarball + ".json");
  EXPECT_EQ(planSelfUpdate(marker("rpm"), kSite).source, InstallSource::kRpm);
  EXPECT_EQ(packageArch(InstallSource::kUnknown), "");
}
#endif

TEST_F(InstallSourceTest, SelfUpdateIsOffWithoutAKnownSource) {
  const SelfUpdatePlan none = planSelfUpdate(missing(), kSite);
  EXPECT_EQ(none.source, InstallSource::kUnknown);
  EXPECT_EQ(none.manifestUrl, std::nullopt);
  EXPECT_EQ(planSelfUpdate(marker("debian"), kSite).manifestUrl, std::nullopt);
}

}  // namespace
}  // namespace ombrelyte::selfupdate
