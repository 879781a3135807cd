#include "selfupdate/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_recorder.h"
#include "support/selfupdate_fixtures.h"
#include "support/temp_dir.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr const char* kVersion = "0.10.0";
constexpr const char* kUrl = "https://downloads.example.test/latest.json";

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Hands out the scripted answers in order, then nothing.
struct ScriptedFeed : ReleaseFeed {
  std::deque<std::optional<UpdateManifest>> answers;
  int asked = 0;
  std::optional<UpdateManifest> latest(const Context&) override {
    ++asked;
    if (answers.empty()) return std::nullopt;
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
};

// Records the versions it was given, runs `during` and answers with `succeeds`.
struct RecordingInstaller : Installer {
  bool succeeds = true;
  std::function<void()> during;
  std::vector<std::string> installed;
  bool install(const Context&, const UpdateManifest& manifest) override {
    installed.push_back(manifest.version);
    if (during) during();
    return succeeds;
  }
  void removeLeftovers(const Context&) override {}
};

UpdateManifest release(const std::string& version) {
  UpdateManifest manifest;
  manifest.version = version;
  manifest.url = "https://downloads.example.test/pkg";
  manifest.sha256 = "00";
  return manifest;
}

// The worker on the test's thread with a clock whose waits return at once; the context is
// cancelled at the wait numbered cancelAtWait_ (during it, as a signal would).
class WorkerTest : public ::testing::Test {
 protected:
  void run(std::optional<std::string> manifestUrl = kUrl) {
    clock_->onWait = [this](std::size_t count) {
      if (count >= cancelAtWait_) cancel_.cancel();
    };
    runWorker(
        cancel_.context(), installed_,
        WorkerOptions{.currentVersion = kVersion,
                      .releases = manifestUrl ? std::optional(ReleaseWatch{
                                                    .manifestUrl = *manifestUrl, .feed = feed_})
                                              : std::nullopt,
                      .log = rec_.log(),
                      .clock = clock_,
                      .installer = installer_});
  }
  std::vector<std::chrono::minutes> waits() const { return clock_->waits(); }

  static inline const std::string kStarted = "INFO App-Update-Worker gestartet (aktuelle Version " +
                                             std::string(kVersion) +
                                             ", Prüfintervall 12h0m0s, Manifest " + kUrl + ").";
  static inline const std::string kNewer =
      "INFO Neue Version 99.0.0 verfügbar (aktuell " + std::string(kVersion) + ").";

  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  std::shared_ptr<ScriptedFeed> feed_ = std::make_shared<ScriptedFeed>();
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
  test::LogRecorder rec_;
  CancelSource cancel_;
  Notification installed_;
  std::size_t cancelAtWait_ = 3;
};

TEST_F(WorkerTest, WithoutManifestURLSelfUpdateIsOff) {
  run(std::nullopt);
  EXPECT_THAT(rec_.lines, ElementsAre("INFO Self-Update deaktiviert: kein bekannter "
                                      "Installationsweg (/usr/lib/ombrelyte/install-source fehlt "
                                      "oder die Architektur hat kein Release)."));
  EXPECT_THAT(waits(), IsEmpty());
  EXPECT_EQ(feed_->asked, 0);
  EXPECT_FALSE(installed_.isClosed());
}

TEST_F(WorkerTest, CancelledDuringTheFirstWaitEndsSilently) {
  cancelAtWait_ = 1;
  run();
  EXPECT_THAT(waits(), ElementsAre(2min));
  EXPECT_THAT(rec_.lines, IsEmpty());
  EXPECT_EQ(feed_->asked, 0);
  EXPECT_FALSE(installed_.isClosed());
}

TEST_F(WorkerTest, NewerReleaseIsInstalledOnceAndEndsTheWorker) {
  feed_->answers = {release("99.0.0")};
  int closings = 0;
  const auto subscription = installed_.subscribe([&] { ++closings; });
  run();
  EXPECT_THAT(waits(), ElementsAre(2min));
  EXPECT_THAT(installer_->installed, ElementsAre("99.0.0"));
  EXPECT_EQ(closings, 1);
  EXPECT_THAT(rec_.lines, ElementsAre(kStarted, kNewer));
}

class NotNewerTest : public WorkerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NotNewerTest, InstallsNothingAndChecksEveryTwelveHours) {
  feed_->answers = {release(GetParam()), release(GetParam())};
  run();
  EXPECT_THAT(waits(), ElementsAre(2min, 12h, 12h));
  EXPECT_EQ(feed_->asked, 2);
  EXPECT_THAT(installer_->installed, IsEmpty());
  EXPECT_THAT(rec_.lines, ElementsAre(kStarted));
  EXPECT_FALSE(installed_.isClosed());
}

INSTANTIATE_TEST_SUITE_P(Versions, NotNewerTest,
                         ::testing::Values(std::string(kVersion), "0.0.1", "1.0.0-rc1"));

TEST_F(WorkerTest, NoManifestIsRetriedAtTheNextCheck) {
  feed_->answers = {std::nullopt, release("99.0.0")};
  run();
  EXPECT_THAT(waits(), ElementsAre(2min, 12h));
  EXPECT_EQ(feed_->asked, 2);
  EXPECT_THAT(installer_->installed, ElementsAre("99.0.0"));
  EXPECT_TRUE(installed_.isClosed());
}

TEST_F(WorkerTest, FailedInstallationIsRetriedAtTheNextCheck) {
  installer_->succeeds = false;
  feed_->answers = {release("99.0.0"), release("99.0.0")};
  run();
  EXPECT_THAT(waits(), ElementsAre(2min, 12h, 12h));
  EXPECT_THAT(installer_->installed, ElementsAre("99.0.0", "99.0.0"));
  EXPECT_THAT(rec_.lines, ElementsAre(kStarted, kNewer, kNewer));
  EXPECT_FALSE(installed_.isClosed());
}

TEST_F(WorkerTest, CancelledDuringACheckEndsAtTheNextWait) {
  feed_->answers = {release("99.0.0")};
  installer_->succeeds = false;
  installer_->during = [this] { cancel_.cancel(); };
  run();
  EXPECT_THAT(waits(), ElementsAre(2min));
  EXPECT_THAT(rec_.lines, ElementsAre(kStarted, kNewer));
  EXPECT_FALSE(installed_.isClosed());
}

// The worker's own thread with the real installer over scratch folders: the update folders in
// TMPDIR, the program in a folder of its own. Self-update is off, so the thread ends right
// after the removal of what earlier runs left.
class WorkerStartTest : public ::testing::Test {
 protected:
  void start(const Context& ctx) {
    InstallTarget target{.log = rec_.log(),
                         .markerPath = files_.file("install-source"),
                         .executablePath = program_,
                         .userAgent = "test"};
    startWorker(ctx, Notification(),
                WorkerOptions{.currentVersion = kVersion,
                              .releases = std::nullopt,
                              .log = rec_.log(),
                              .clock = std::make_shared<test::FakeClock>(),
                              .installer = std::make_shared<PackageInstaller>(target)})
        .join();
  }
  long leftoverFolders() const {
    return std::distance(std::filesystem::directory_iterator(tmp_.path()),
                         std::filesystem::directory_iterator());
  }

  test::TempDir files_;
  std::string program_ = files_.write("ombrelyte-client", "program", 0755);
  test::TempDir tmp_;
  test::ScopedTmpdir scopedTmpdir_{tmp_.path()};
  test::LogRecorder rec_;
};

// 50,000 of them held a stop for 4.6 seconds.
TEST_F(WorkerStartTest, AStopDuringTheSweepOfLeftoverFoldersEndsItAndTheNextStartTakesTheRest) {
  constexpr long kFolders = 5000;
  for (long i = 0; i < kFolders; ++i) {
    const std::string dir = "ombrelyte-update-" + std::to_string(i);
    std::filesystem::create_directory(tmp_.file(dir));
    tmp_.write(dir + "/installer-output", "dpkg output");
    tmp_.write(dir + "/ombrelyte-client-0.11.0.deb", "package");
  }
  CancelSource stop;
  // The signal comes once the sweep has begun.
  const std::string first = tmp_.file(test::firstListed(tmp_.path()));
  std::thread signal([&] {
    while (std::filesystem::exists(first)) std::this_thread::yield();
    stop.cancel();
  });
  start(stop.context());
  signal.join();
  EXPECT_GT(leftoverFolders(), kFolders / 2) << "stopped early and left the rest";

  start(Context::background());
  EXPECT_EQ(leftoverFolders(), 0);
}

TEST_F(WorkerStartTest, ATemporaryExecutableLeftBesideTheProgramGoesAtTheStart) {
  files_.write(".ombrelyte-client.123", "candidate", 0755);
  start(Context::background());
  EXPECT_THAT(files_.list(), ElementsAre("ombrelyte-client"));
  EXPECT_EQ(test::readFile(program_).value_or(""), "program");
}

}  // namespace
}  // namespace ombrelyte::selfupdate
