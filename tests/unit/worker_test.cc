/*
 * Drives the self-update worker through whole runs and checks its waits, log lines, installs and
 * saved files. WorkerTest calls runWorker on the test's own thread with a scripted feed, a
 * recording installer and a fake clock; a test fills feed_ and installer_ first, calls run() and
 * then reads what they collected. A worker that keeps finding nothing to install would run on, so
 * the clock's hook cancels the context at a chosen wait. WorkerStartTest instead uses startWorker
 * and the real installer on scratch folders to check the removal of leftovers.
 */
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
  std::deque<Result<UpdateManifest>> answers;
  int asked = 0;
  Result<UpdateManifest> latest(const Context&) override {
    ++asked;
    if (answers.empty()) return fail("nichts veröffentlicht");
    // Moved out before the pop, which destroys the front element.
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
    // Recorded before the outcome is known, so a failed attempt shows up as well. The hook then
    // runs inside the install, which lets a test cancel in the middle of it.
    installed.push_back(manifest.version);
    if (during) during();
    return succeeds;
  }
  void removeLeftovers(const Context&) override {}
};

// A manifest that fits the installation set up by run(): source deb and arch amd64 match, and
// serial 5 lies above the 4 saved in the refusal test. RecordingInstaller reads just the version,
// so url, sha256 and size need not describe a real package.
UpdateManifest release(const std::string& version, std::int64_t serial = 5) {
  UpdateManifest manifest;
  manifest.version = version;
  manifest.url = "https://downloads.example.test/pkg";
  manifest.sha256 = "00";
  manifest.product = "ombrelyte-client";
  manifest.source = "deb";
  manifest.arch = "amd64";
  manifest.size = 1;
  manifest.serial = serial;
  manifest.expires = parseRfc3339("2030-01-31T00:00:00Z");
  return manifest;
}

// The worker on the test's thread with a clock whose waits return at once; the context is
// cancelled at the wait numbered cancelAtWait_ (during it, as a signal would).
class WorkerTest : public ::testing::Test {
 protected:
  // Without a URL there is no ReleaseWatch, and a non-empty keysProblem switches self-update off.
  // The call blocks until the worker ends, so the results can be read afterwards without locking.
  // The hook is set on each call because a test may have replaced clock_.
  void run(std::optional<std::string> manifestUrl = kUrl, std::string keysProblem = "") {
    clock_->onWait = [this](std::size_t count) {
      if (count >= cancelAtWait_) cancel_.cancel();
    };
    runWorker(cancel_.context(), installed_,
              WorkerOptions{.currentVersion = kVersion,
                            .releases = manifestUrl ? std::optional(ReleaseWatch{
                                                          .manifestUrl = *manifestUrl,
                                                          .feed = feed_,
                                                          .facts = {.source = "deb",
                                                                    .arch = "amd64",
                                                                    .currentVersion = kVersion},
                                                          .installedReleaseFile = releaseFile(),
                                                          .checkRecordFile = checkFile(),
                                                      })
                                                    : std::nullopt,
                            .markerPath = "/opt/ombrelyte-test/install-source",
                            .keysProblem = std::move(keysProblem),
                            .log = rec_.log(),
                            .clock = clock_,
                            .installer = installer_});
  }
  std::string releaseFile() const { return state_.file("update-release.json"); }
  std::string checkFile() const { return state_.file("update-check.json"); }
  std::string lastResult() const {
    const auto record = CheckRecordFile(checkFile()).load();
    return record ? record->result : "(none)";
  }
  std::vector<std::chrono::minutes> waits() const { return clock_->waits(); }

  // Logged once per run and only after the first wait, which is why a cancel during that wait
  // leaves no line.
  static inline const std::string kStarted = "INFO App-Update-Worker gestartet (aktuelle Version " +
                                             std::string(kVersion) +
                                             ", Prüfintervall 12h0m0s, Manifest " + kUrl + ").";
  static inline const std::string kNewer =
      "INFO Neue Version 99.0.0 verfügbar (aktuell " + std::string(kVersion) + ").";

  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  std::shared_ptr<ScriptedFeed> feed_ = std::make_shared<ScriptedFeed>();
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
  test::LogRecorder rec_;
  test::TempDir state_;
  CancelSource cancel_;
  Notification installed_;
  // Three waits make room for two checks: 2min, check, 12h, check, then 12h with the cancel.
  std::size_t cancelAtWait_ = 3;
};

// The key problem takes precedence over the install source: with and without a URL the same line
// appears, and the worker returns without a wait or a question to the feed.
TEST_F(WorkerTest, WithoutTrustedKeysSelfUpdateIsOffWhateverTheInstallSource) {
  for (const auto& url : {std::optional<std::string>(kUrl), std::optional<std::string>()}) {
    rec_.lines.clear();
    run(url, "OMBRELYTE_UPDATE_PUBLIC_KEYS ist leer");
    EXPECT_THAT(
        rec_.lines,
        ElementsAre("INFO Self-Update deaktiviert: keine gültigen Schlüssel für signierte "
                    "Release-Manifeste eingebaut (OMBRELYTE_UPDATE_PUBLIC_KEYS ist leer)."));
  }
  EXPECT_THAT(waits(), IsEmpty());
  EXPECT_EQ(feed_->asked, 0);
}

TEST_F(WorkerTest, WithoutManifestURLSelfUpdateIsOff) {
  run(std::nullopt);
  EXPECT_THAT(rec_.lines, ElementsAre("INFO Self-Update deaktiviert: kein bekannter "
                                      "Installationsweg (/opt/ombrelyte-test/install-source fehlt "
                                      "oder die Architektur hat kein Release)."));
  EXPECT_THAT(waits(), IsEmpty());
  EXPECT_EQ(feed_->asked, 0);
  EXPECT_FALSE(installed_.isClosed());
}

TEST_F(WorkerTest, CancelledDuringTheFirstWaitEndsSilently) {
  // The 2min delay comes before the first check, so a cancel at wait 1 leaves the feed unasked.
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
  // No 12h wait follows, which shows that a successful install ends the loop; the cancel at wait 3
  // is never reached.
  EXPECT_THAT(waits(), ElementsAre(2min));
  EXPECT_THAT(installer_->installed, ElementsAre("99.0.0"));
  EXPECT_EQ(closings, 1);
  EXPECT_THAT(rec_.lines, ElementsAre(kStarted, kNewer));
  const auto saved = InstalledReleaseFile(releaseFile()).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->serial, 5);
  EXPECT_EQ(saved->version, "99.0.0");
  EXPECT_EQ(lastResult(), "Manifest gültig bis 2030-01-31T00:00:00Z, Version 99.0.0 installiert");
}

// Each refusal is one line, installs nothing, is recorded for the status report, and the
// worker keeps its schedule.
TEST_F(WorkerTest, ManifestsThatGoBackOrAreForAnotherInstallationAreRefused) {
  struct Case {
    const char* name;
    UpdateManifest manifest;
    std::string line;
    std::string result;
  };
  // Each variant changes one field of a release that would otherwise be installed, so the refusal
  // can be traced to that field.
  UpdateManifest expired = release("99.0.0");
  expired.expires = parseRfc3339("2024-01-01T00:00:00Z");
  UpdateManifest otherSource = release("99.0.0");
  otherSource.source = "rpm";
  UpdateManifest otherArch = release("99.0.0");
  otherArch.arch = "arm64";
  UpdateManifest otherProduct = release("99.0.0");
  otherProduct.product = "ombrelyte-server";
  const std::string foreign = "ERROR Update-Manifest gilt nicht für diese Installation (";
  // The saved state is serial 4 and version 0.11.0. Serial 3 falls below the floor of 4. Serial 4
  // passes it, and 0.10.5 is newer than the running 0.10.0, but it is still refused for being
  // older than 0.11.0, so the running version alone isn't the yardstick.
  const Case cases[] = {
      {"expired", expired,
       "WARN Update-Manifest ist seit 2024-01-01T00:00:00Z abgelaufen — der Hersteller hat es "
       "nicht erneuert; nichts wird installiert.",
       "abgelehnt: abgelaufen seit 2024-01-01T00:00:00Z"},
      {"serial_below_installed", release("99.0.0", 3),
       "WARN Update-Manifest ist älter als das zuletzt installierte (Seriennummer 3 statt "
       "mindestens 4) — nichts wird installiert.",
       "abgelehnt: Seriennummer 3 statt mindestens 4"},
      {"version_below_installed", release("0.10.5", 4),
       "WARN Update-Manifest nennt Version 0.10.5, älter als die zuletzt installierte 0.11.0 — "
       "ein wiederholtes altes Manifest; nichts wird installiert.",
       "abgelehnt: Version 0.10.5 älter als die installierte 0.11.0"},
      {"other_source", otherSource,
       foreign + "\"ombrelyte-client\", \"rpm\", \"amd64\" statt \"ombrelyte-client\", "
                 "\"deb\", \"amd64\") — nichts wird installiert.",
       "abgelehnt: gilt für \"ombrelyte-client\", \"rpm\", \"amd64\""},
      {"other_arch", otherArch,
       foreign + "\"ombrelyte-client\", \"deb\", \"arm64\" statt \"ombrelyte-client\", "
                 "\"deb\", \"amd64\") — nichts wird installiert.",
       "abgelehnt: gilt für \"ombrelyte-client\", \"deb\", \"arm64\""},
      {"other_product", otherProduct,
       foreign + "\"ombrelyte-server\", \"deb\", \"amd64\" statt \"ombrelyte-client\", "
                 "\"deb\", \"amd64\") — nichts wird installiert.",
       "abgelehnt: gilt für \"ombrelyte-server\", \"deb\", \"amd64\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(InstalledReleaseFile(releaseFile()).save({.serial = 4, .version = "0.11.0"}));
    rec_.lines.clear();
    feed_->answers = {c.manifest};
    // The round before left its context cancelled and its clock at wait 2, so both are replaced;
    // otherwise the next run would end before its check.
    cancel_ = CancelSource();
    clock_ = std::make_shared<test::FakeClock>();
    cancelAtWait_ = 2;
    run();
    EXPECT_THAT(rec_.lines, ElementsAre(kStarted, c.line)) << c.name;
    EXPECT_EQ(lastResult(), c.result) << c.name;
  }
  EXPECT_THAT(installer_->installed, IsEmpty());
  EXPECT_FALSE(installed_.isClosed());
}

TEST_F(WorkerTest, AnEqualSerialAndVersionStillCountAndABrokenStateFileBlocksNothing) {
  // The floor is inclusive: 5 against 5 and 99.0.0 against 99.0.0 still install, since the running
  // version is 0.10.0. Text that isn't JSON and a serial given as a string count as no floor, so a
  // damaged file can't stop updates.
  for (const std::string& state : {std::string(R"({"serial":5,"version":"99.0.0"})"),
                                   std::string("{kaputt"), std::string(R"({"serial":"5"})")}) {
    state_.write("update-release.json", state);
    installer_->installed.clear();
    feed_->answers = {release("99.0.0", 5)};
    cancel_ = CancelSource();
    clock_ = std::make_shared<test::FakeClock>();
    run();
    EXPECT_THAT(installer_->installed, ElementsAre("99.0.0")) << state;
  }
}

// WithParamInterface and not TestWithParam, because WorkerTest already derives from
// ::testing::Test and a second base of that type would be ambiguous.
class NotNewerTest : public WorkerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NotNewerTest, InstallsNothingAndChecksEveryTwelveHours) {
  feed_->answers = {release(GetParam()), release(GetParam())};
  run();
  EXPECT_THAT(waits(), ElementsAre(2min, 12h, 12h));
  EXPECT_EQ(feed_->asked, 2);
  EXPECT_THAT(installer_->installed, IsEmpty());
  // A check that finds nothing newer adds no log line; the record file is what shows that it took
  // place.
  EXPECT_THAT(rec_.lines, ElementsAre(kStarted));
  EXPECT_FALSE(installed_.isClosed());
  EXPECT_EQ(lastResult(), "Manifest gültig bis 2030-01-31T00:00:00Z, Version " + GetParam());
}

// Equal, older and unreadable: 1.0.0-rc1 can't be compared as a version, so it doesn't count as
// newer although its manifest is valid.
INSTANTIATE_TEST_SUITE_P(, NotNewerTest,
                         ::testing::Values(std::string(kVersion), "0.0.1", "1.0.0-rc1"));

TEST_F(WorkerTest, NoManifestIsRetriedAtTheNextCheck) {
  // An error from the feed doesn't end the worker: the second answer, 12h later, is installed.
  feed_->answers = {fail("abgelehnt: keine Signatur"), release("99.0.0")};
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
  // After a failure the same release is tried again at the next check, and its log line is
  // repeated.
  EXPECT_THAT(installer_->installed, ElementsAre("99.0.0", "99.0.0"));
  EXPECT_THAT(rec_.lines, ElementsAre(kStarted, kNewer, kNewer));
  EXPECT_FALSE(installed_.isClosed());
  EXPECT_EQ(
      lastResult(),
      "Manifest gültig bis 2030-01-31T00:00:00Z, Version 99.0.0, Installation fehlgeschlagen");
  // Saved only after success; a failed attempt must not raise the floor for serial and version.
  EXPECT_FALSE(std::filesystem::exists(releaseFile()));
}

TEST_F(WorkerTest, CancelledDuringACheckEndsAtTheNextWait) {
  feed_->answers = {release("99.0.0")};
  // The install has to fail here, because a success would end the worker by itself and hide the
  // effect of the cancel.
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
    // The join at the end lets a caller inspect the folders as soon as start() returns. With
    // releases empty the worker ends after its clean-up and never gets to a check.
    startWorker(ctx, Notification(),
                WorkerOptions{.currentVersion = kVersion,
                              .releases = std::nullopt,
                              .markerPath = target.markerPath,
                              .keysProblem = "",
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
  // The order of the members matters: program_ is written into files_, and scopedTmpdir_ needs the
  // path of tmp_. Both folders are made before TMPDIR is changed, and scopedTmpdir_ is destroyed
  // before tmp_.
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
  // Spins until the folder is gone, so a sweep that removes nothing would hang the test at join().
  std::thread signal([&] {
    while (std::filesystem::exists(first)) std::this_thread::yield();
    stop.cancel();
  });
  start(stop.context());
  signal.join();
  // More than 2500 of the 5000 folders have to remain, which leaves room for those removed before
  // the stop is noticed.
  EXPECT_GT(leftoverFolders(), kFolders / 2) << "stopped early and left the rest";

  start(Context::background());
  EXPECT_EQ(leftoverFolders(), 0);
}

TEST_F(WorkerStartTest, ATemporaryExecutableLeftBesideTheProgramGoesAtTheStart) {
  files_.write(".ombrelyte-client.123", "candidate", 0755);
  start(Context::background());
  EXPECT_THAT(files_.list(), ElementsAre("ombrelyte-client"));
  // The program itself has to survive with its content, since the temporary name contains its own:
  // .ombrelyte-client.123 goes, ombrelyte-client stays.
  EXPECT_EQ(test::readFile(program_).value_or(""), "program");
}

}  // namespace
}  // namespace ombrelyte::selfupdate
