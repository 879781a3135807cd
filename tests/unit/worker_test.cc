#include "selfupdate/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "selfupdate/digest.h"
#include "settings/settings.h"
#include "support/selfupdate_fixtures.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr const char* kVersion = "0.10.0";

using test::makeTarball;
using test::Reply;
using test::TempDir;
using test::TlsServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

std::string manifestJson(const std::string& version, const std::string& url,
                         const std::string& sha256) {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + sha256 + R"("})";
}

// One worker on its own thread against a local download site, with a tarball installation
// whose program is a file in a scratch directory.
class AutoUpdateLoopTest : public ::testing::Test {
 protected:
  AutoUpdateLoopTest() {
    files_.write("install-source", "tarball");
    target_.log = rec_.log();
    target_.markerPath = files_.file("install-source");
    target_.executablePath = files_.write("ombrelyte-client", "old program", 0755);
  }
  ~AutoUpdateLoopTest() override {
    cancel_.cancel();
    if (worker_.joinable()) worker_.join();
  }

  void start(const std::string& manifestUrl) {
    worker_ = std::thread([this, manifestUrl] {
      autoUpdateLoop(cancel_.context(), installed_,
                     WorkerOptions{.currentVersion = kVersion,
                                   .manifestUrl = manifestUrl,
                                   .secondsPerMinute = 1,
                                   .target = target_});
      ended_ = true;
    });
  }
  bool waitEnded(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ended_;
  }
  // The manifest was fetched and the check had time to act on it.
  bool checkDone(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (server_.requests().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    return !server_.requests().empty();
  }
  std::string startedLine() const {
    return "INFO App-Update-Worker gestartet (aktuelle Version " + std::string(kVersion) +
           ", Prüfintervall 12h0m0s, Manifest " + server_.url("/latest.json") + ").";
  }

  TlsServer server_;
  TempDir files_;
  test::LogRecorder rec_;
  InstallTarget target_;
  CancelSource cancel_;
  Notification installed_;
  std::atomic<bool> ended_{false};
  std::thread worker_;
};

TEST_F(AutoUpdateLoopTest, WithoutManifestURLSelfUpdateIsOff) {
  start("");
  ASSERT_TRUE(waitEnded(1s));
  EXPECT_THAT(rec_.lines, ElementsAre("INFO Self-Update deaktiviert: kein bekannter "
                                      "Installationsweg (/usr/lib/ombrelyte/install-source fehlt "
                                      "oder die Architektur hat kein Release)."));
  EXPECT_FALSE(installed_.isClosed());
}

TEST_F(AutoUpdateLoopTest, CancelledDuringTheFirstWaitEndsSilently) {
  start(server_.url("/latest.json"));
  std::this_thread::sleep_for(200ms);
  cancel_.cancel();
  ASSERT_TRUE(waitEnded(500ms));
  EXPECT_THAT(rec_.lines, IsEmpty());
  EXPECT_THAT(server_.requests(), IsEmpty());
  EXPECT_FALSE(installed_.isClosed());
}

TEST_F(AutoUpdateLoopTest, NewerReleaseIsInstalledOnceAndEndsTheWorker) {
  const std::string package =
      makeTarball({{.name = "dist/ombrelyte-client", .content = "new program"}});
  server_.on("/pkg.tar.gz", Reply{.body = package});
  server_.on("/latest.json", Reply{.body = manifestJson("99.0.0", server_.url("/pkg.tar.gz"),
                                                        sha256Matches(package, "").actual)});
  std::atomic<int> closings{0};
  const auto subscription = installed_.subscribe([&] { ++closings; });

  const auto begin = std::chrono::steady_clock::now();
  start(server_.url("/latest.json"));
  ASSERT_TRUE(waitEnded(20s));

  // The first check comes after two minutes of the build's minute (one second each here).
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_TRUE(installed_.isClosed());
  EXPECT_EQ(closings, 1);
  EXPECT_EQ(test::readWhole(target_.executablePath), "new program");
  EXPECT_THAT(rec_.lines, ElementsAre(startedLine(),
                                      "INFO Neue Version 99.0.0 verfügbar (aktuell " +
                                          std::string(kVersion) + ").",
                                      "INFO Update 99.0.0 wird installiert (tarball).",
                                      "INFO Update 99.0.0 installiert."));
  EXPECT_EQ(server_.requests().size(), 2u);
}

class NotNewerTest : public AutoUpdateLoopTest,
                     public ::testing::WithParamInterface<std::string> {};

TEST_P(NotNewerTest, DownloadsNothingAndKeepsWaiting) {
  server_.on("/latest.json", Reply{.body = manifestJson(GetParam(), server_.url("/pkg"), "00")});
  start(server_.url("/latest.json"));
  ASSERT_TRUE(checkDone(10s));
  EXPECT_FALSE(ended_) << "the worker waits for its next check";
  cancel_.cancel();
  ASSERT_TRUE(waitEnded(1s));
  EXPECT_THAT(rec_.lines, ElementsAre(startedLine()));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(installed_.isClosed());
}

INSTANTIATE_TEST_SUITE_P(Versions, NotNewerTest,
                         ::testing::Values(std::string(kVersion), "0.0.1", "1.0.0-rc1"));

TEST_F(AutoUpdateLoopTest, FailedInstallationIsLoggedAndTheWorkerWaitsOn) {
  server_.on("/latest.json",
             Reply{.body = manifestJson("99.0.0", "http://127.0.0.1:1/pkg.tar.gz", "00")});
  start(server_.url("/latest.json"));
  ASSERT_TRUE(checkDone(10s));
  EXPECT_FALSE(ended_);
  cancel_.cancel();
  ASSERT_TRUE(waitEnded(1s));
  EXPECT_THAT(rec_.lines, ElementsAre(startedLine(),
                                      "INFO Neue Version 99.0.0 verfügbar (aktuell " +
                                          std::string(kVersion) + ").",
                                      "ERROR Update-URL ungültig oder nicht https: "
                                      "http://127.0.0.1:1/pkg.tar.gz — Update abgebrochen."));
  EXPECT_FALSE(installed_.isClosed());
  EXPECT_EQ(test::readWhole(target_.executablePath), "old program");
}

}  // namespace
}  // namespace ombrelyte::selfupdate
