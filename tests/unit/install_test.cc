#include "selfupdate/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "net/http_status.h"
#include "selfupdate/digest.h"
#include "selfupdate/tarball.h"
#include "selfupdate/update_dir.h"
#include "support/log_recorder.h"
#include "support/selfupdate_fixtures.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace ombrelyte::selfupdate {
namespace {

using test::FakePrograms;
using test::makeTarball;
using test::Reply;
using test::TempDir;
using test::TlsServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(SelfUpdateNamesTest, SanitizedVersionsAreSingleFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.11.0", "0.11.0"},
      {"1.0.0-rc1", "1.0.0-rc1"},
      {" 1.0 ", "_1.0_"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"1.0\\x", "1.0_x"},
      {"v1.0+Ä", "v1.0__"},
      {"1\xe2\x82\xac", "1_"},  // one character of three bytes
      {"1\xff\xfe", "1__"},     // two bytes that are not UTF-8
      {"", ""},
  };
  for (const auto& [version, name] : cases) EXPECT_EQ(sanitizeVersion(version), name) << version;
}

TEST(ApplyPackageTest, PackageManagersRunThroughTheTargetsProcessRunner) {
  struct Case {
    InstallSource source;
    std::string program;
    std::vector<std::string> args;
  };
  for (const Case& c : {
           Case{.source = InstallSource::kDeb,
          .program = "dpkg",
          .args = {"--force-confold", "--install", "/u/p.deb"}},
           Case{.source = InstallSource::kRpm, .program = "rpm", .args = {"--upgrade", "/u/p.deb"}},
       }) {
    std::vector<ProcessSpec> runs;
    InstallTarget target;
    target.installerLimit = std::chrono::seconds(7);
    target.runProcess = [&](const ProcessSpec& spec) -> Result<ProcessResult> {
      runs.push_back(spec);
      const std::string_view said = " kaputt\n";
      EXPECT_EQ(::write(spec.outputFd, said.data(), said.size()), 8);
      return ProcessResult{.end = ProcessResult::End::kExited, .code = 2, .output = ""};
    };
    const TempDir dir;
    const UniqueFd output(::open(dir.file("output").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const Status status =
        applyPackage(Context::background(), c.source, "/u/p.deb", "9.9.9", output.get(), target);
    ASSERT_EQ(runs.size(), 1u) << c.program;
    EXPECT_EQ(runs[0].program, c.program);
    EXPECT_EQ(runs[0].args, c.args);
    EXPECT_EQ(runs[0].limit, std::chrono::seconds(7));
    EXPECT_EQ(runs[0].outputFd, output.get());
    EXPECT_THAT(runs[0].environment, Contains("OMBRELYTE_SELF_UPDATE=1"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.program + ": Exit-Status 2 — kaputt");
  }
}

TEST(DownloadPackageTest, StatusOtherThan200NamesCodeAndReason) {
  TlsServer server;
  server.on("/missing.deb", Reply{.status = 404, .body = "nicht da"});
  server.on("/teapot.deb", Reply{.status = 418});
  const auto missing =
      downloadPackage(Context::background(), server.url("/missing.deb"), "DynDnsClient-Linux/test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HTTP 404 Not Found");
  const auto teapot =
      downloadPackage(Context::background(), server.url("/teapot.deb"), "DynDnsClient-Linux/test");
  ASSERT_FALSE(teapot);
  EXPECT_EQ(teapot.error().message, "HTTP 418 I'm a teapot");
  // The phrase the server left out is filled in.
  EXPECT_EQ(net::standardReasonPhrase(404), "Not Found");
  EXPECT_EQ(net::standardReasonPhrase(599), "");
}

TEST(DownloadPackageTest, ReadingStopsAtTheCap) {
  TlsServer server;
  server.on("/endless.deb", Reply{.body = std::string(1 << 20, 'x'), .endless = true});
  const auto data =
      downloadPackage(Context::background(), server.url("/endless.deb"), "DynDnsClient-Linux/test");
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->size(), kMaxPackageBytes);
}

// A download site with one package, fake installers on the path, a marker file, the running
// program's stand-in and a private TMPDIR whose emptiness afterwards shows that nothing of the
// attempt is left.
class InstallUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tmp = std::getenv("TMPDIR")) oldTmp_ = tmp;
    ::setenv("TMPDIR", tmpDir_.path().c_str(), 1);
    target_.log = rec_.log();
    target_.markerPath = files_.file("install-source");
    target_.executablePath = files_.write("ombrelyte-client", "old program", 0755);
    // The fake installers record their arguments, the package they were given and its mode.
    const std::string record = "printf '%s\\n' \"$@\" > " + files_.file("args") +
                               "\nfor f; do :; done\ncp \"$f\" " + files_.file("package") +
                               "\nstat -c %a \"$f\" > " + files_.file("mode") +
                               "\nstat -c %a \"$(dirname \"$f\")\" > " + files_.file("dirmode");
    fakes_.add("dpkg", record);
    fakes_.add("rpm", record);
  }
  void TearDown() override {
    EXPECT_THAT(tmpDir_.list(), IsEmpty()) << "the update directory is removed";
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  void marker(const std::string& word) { files_.write("install-source", word); }
  UpdateManifest publish(const std::string& version, const std::string& package) {
    server_.on("/pkg", Reply{.body = package});
    UpdateManifest manifest;
    manifest.version = version;
    manifest.url = server_.url("/pkg");
    manifest.sha256 = sha256Matches(package, "").actual;
    manifest.size = static_cast<std::int64_t>(package.size());
    return manifest;
  }
  bool install(const UpdateManifest& manifest, const Context& ctx = Context::background()) {
    return installUpdate(ctx, manifest, target_);
  }
  // Cancels `stop` once `file` exists (or after five seconds), as a stop signal would in the
  // middle of a step; the caller joins it.
  static std::thread cancelOnceExists(CancelSource& stop, const std::string& file) {
    return std::thread([&stop, file] {
      for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
        std::this_thread::sleep_for(5ms);
      }
      stop.cancel();
    });
  }
  static void waitFor(const std::string& file) {
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
      std::this_thread::sleep_for(10ms);
  }

  TlsServer server_;
  TempDir tmpDir_;
  TempDir files_;
  TempDir fakeDir_;
  FakePrograms fakes_{fakeDir_};
  test::LogRecorder rec_;
  InstallTarget target_;
  std::optional<std::string> oldTmp_;
};

TEST_F(InstallUpdateTest, DebPackageGoesToDpkgAsAPrivateFile) {
  marker("deb");
  const std::string package = "deb package bytes";
  ASSERT_TRUE(install(publish("0.11.0", package)));

  const std::string argsText = test::readFile(files_.file("args")).value_or("");
  EXPECT_THAT(argsText,
              StartsWith("--force-confold\n--install\n" + tmpDir_.path() + "/ombrelyte-update-"));
  EXPECT_TRUE(argsText.ends_with("/ombrelyte-client-0.11.0.deb\n")) << argsText;
  EXPECT_EQ(test::readFile(files_.file("package")).value_or(""), package);
  EXPECT_EQ(test::readFile(files_.file("mode")).value_or(""), "600\n");
  EXPECT_EQ(test::readFile(files_.file("dirmode")).value_or(""), "700\n");
  EXPECT_THAT(rec_.lines, ElementsAre("INFO Update 0.11.0 wird installiert (deb).",
                                      "INFO Update 0.11.0 installiert."));
}

TEST_F(InstallUpdateTest, RpmPackageGoesToRpmUnderASafeName) {
  marker("rpm");
  ASSERT_TRUE(install(publish("1.0/../x y", "rpm package")));
  const std::string argsText = test::readFile(files_.file("args")).value_or("");
  EXPECT_THAT(argsText, StartsWith("--upgrade\n" + tmpDir_.path() + "/ombrelyte-update-"));
  EXPECT_TRUE(argsText.ends_with("/ombrelyte-client-1.0_.._x_y.rpm\n")) << argsText;
  EXPECT_THAT(rec_.lines, Contains("INFO Update 1.0/../x y wird installiert (rpm)."));
}

TEST_F(InstallUpdateTest, TarballReplacesTheProgram) {
  marker("tarball");
  // Left by a daemon killed during an earlier version check.
  files_.write(".ombrelyte-client.123", "candidate", 0755);
  const std::string program = "#!/bin/sh\necho 0.11.0\n";
  const std::string package =
      makeTarball({{.name = "ombrelyte-client-0.11.0/ombrelyte-client", .content = program}});
  ASSERT_TRUE(install(publish("0.11.0", package)));
  EXPECT_EQ(test::readFile(target_.executablePath).value_or(""), program);
  EXPECT_THAT(rec_.lines, ElementsAre("INFO Update 0.11.0 wird installiert (tarball).",
                                      "INFO Update 0.11.0 installiert."));
  EXPECT_THAT(files_.list(), ::testing::Not(Contains(StartsWith(".ombrelyte-client."))));
}

TEST_F(InstallUpdateTest, FailuresAreLoggedOnceAndLeaveNothingBehind) {
  marker("deb");
  UpdateManifest manifest = publish("0.11.0", "package");
  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> change;
    std::string error;
  };
  const std::string url = manifest.url;
  const Case cases[] = {
      {"plain_http", [](UpdateManifest& m) { m.url = "http://127.0.0.1:1/pkg"; },
       "ERROR Update-URL ungültig oder nicht https: http://127.0.0.1:1/pkg — Update abgebrochen."},
      {"no_url", [](UpdateManifest& m) { m.url = "not a url"; },
       "ERROR Update-URL ungültig oder nicht https: not a url — Update abgebrochen."},
      {"not_found", [&](UpdateManifest& m) { m.url = server_.url("/gone"); },
       "ERROR Update-Download fehlgeschlagen: HTTP 404 Not Found"},
      {"digest_differs", [](UpdateManifest& m) { m.sha256 = " AB:CD "; },
       "ERROR SHA-256 des heruntergeladenen Pakets passt nicht zum Manifest (erwartet  AB:CD , "
       "erhalten " +
           manifest.sha256 + ") — Update abgebrochen."},
      {"one_byte_more_than_announced", [](UpdateManifest& m) { --*m.size; },
       "ERROR Update-Paket hat mehr als " + std::to_string(*manifest.size - 1) +
           " Bytes statt der im Manifest genannten " + std::to_string(*manifest.size - 1) +
           " — Update abgebrochen."},
      {"one_byte_less_than_announced", [](UpdateManifest& m) { ++*m.size; },
       "ERROR Update-Paket hat " + std::to_string(*manifest.size) +
           " Bytes statt der im Manifest genannten " + std::to_string(*manifest.size + 1) +
           " — Update abgebrochen."},
      {"size_beyond_the_limit",
       [](UpdateManifest& m) { m.size = static_cast<std::int64_t>(kMaxPackageBytes) + 1; },
       "ERROR Update-Paketgröße im Manifest ungültig: 134217729 Bytes (höchstens 134217728) — "
       "Update abgebrochen."},
  };
  for (const auto& c : cases) {
    UpdateManifest m = manifest;
    c.change(m);
    rec_.lines.clear();
    EXPECT_FALSE(install(m)) << c.name;
    EXPECT_THAT(rec_.lines, ElementsAre(c.error)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(files_.file("args"))) << "dpkg never ran";
}

TEST_F(InstallUpdateTest, UpperCaseHttpsIsAccepted) {
  marker("deb");
  UpdateManifest manifest = publish("0.11.0", "package");
  manifest.url.replace(0, 5, "HTTPS");
  EXPECT_TRUE(install(manifest));
}

TEST_F(InstallUpdateTest, RedirectToPlainHttpDownloadsNothing) {
  marker("deb");
  UpdateManifest manifest = publish("0.11.0", "package");
  server_.redirect("/moved", "http://127.0.0.1:" + std::to_string(server_.port()) + "/pkg");
  manifest.url = server_.url("/moved");
  EXPECT_FALSE(install(manifest));
  ASSERT_EQ(rec_.lines.size(), 1u);
  EXPECT_THAT(rec_.lines[0], StartsWith("ERROR Update-Download fehlgeschlagen: "));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The output stays on the one log line, its line breaks escaped.
TEST_F(InstallUpdateTest, InstallerFailureCarriesItsOutput) {
  marker("deb");
  fakes_.add("dpkg", "echo 'dpkg: Fehler beim Bearbeiten des Archivs' >&2\necho 'Abbruch'\nexit 1");
  EXPECT_FALSE(install(publish("0.11.0", "package")));
  EXPECT_THAT(rec_.lines,
              ElementsAre("INFO Update 0.11.0 wird installiert (deb).",
                          "ERROR Update-Installation fehlgeschlagen: dpkg: Exit-Status 1 — dpkg: "
                          "Fehler beim Bearbeiten des Archivs\\nAbbruch"));
}

TEST_F(InstallUpdateTest, InstallerOverItsLimitIsKilled) {
  marker("rpm");
  target_.installerLimit = std::chrono::milliseconds(300);
  fakes_.add("rpm", "echo läuft\nsleep 30");
  EXPECT_FALSE(install(publish("0.11.0", "package")));
  EXPECT_THAT(rec_.lines, Contains("ERROR Update-Installation fehlgeschlagen: rpm: Zeitlimit von "
                                   "0s überschritten, abgebrochen — läuft"));
}

// dpkg must see its package to the end after the daemon is gone; its folder goes once the
// next daemon finds it finished.
TEST_F(InstallUpdateTest, AStopLeavesDpkgRunningWithItsFolderUntilItIsDone) {
  marker("deb");
  fakes_.add("dpkg", "touch " + files_.file("started") + "\nwhile [ ! -e " + files_.file("go") +
                         " ]; do sleep 0.02; done\ncat \"$3\" > " + files_.file("package") +
                         "\necho fertig\ntouch " + files_.file("done"));
  CancelSource stop;
  std::thread signal = cancelOnceExists(stop, files_.file("started"));
  const bool installed = install(publish("0.11.0", "deb package"), stop.context());
  signal.join();
  EXPECT_FALSE(installed);
  EXPECT_THAT(rec_.lines,
              ElementsAre("INFO Update 0.11.0 wird installiert (deb).",
                          "INFO Daemon endet — dpkg installiert Update 0.11.0 allein zu Ende."));
  EXPECT_THAT(tmpDir_.list(), ::testing::SizeIs(1)) << "kept while dpkg runs";
  removeLeftoverUpdateDirs(Context::background());
  EXPECT_THAT(tmpDir_.list(), ::testing::SizeIs(1)) << "dpkg still holds it";

  files_.write("go", "");
  waitFor(files_.file("done"));
  EXPECT_EQ(test::readFile(files_.file("package")).value_or(""), "deb package");
  // dpkg's end, not the marker it wrote last, frees the folder.
  for (int i = 0; i < 500 && !tmpDir_.list().empty(); ++i) {
    removeLeftoverUpdateDirs(Context::background());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(tmpDir_.list(), IsEmpty());
}

TEST_F(InstallUpdateTest, AStopDuringTheVersionCheckLeavesTheOldProgramAndNoCandidate) {
  marker("tarball");
  const std::string program = "#!/bin/sh\necho $$ > " + files_.file("candidate") +
                              "\nsleep 30 &\necho $! >> " + files_.file("candidate") +
                              "\nwait\necho 0.11.0\n";
  CancelSource stop;
  std::thread signal = cancelOnceExists(stop, files_.file("candidate"));
  const auto start = std::chrono::steady_clock::now();
  const bool installed =
      install(publish("0.11.0", makeTarball({{.name = "ombrelyte-client", .content = program}})),
              stop.context());
  signal.join();
  EXPECT_FALSE(installed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(rec_.lines, Contains("ERROR Update-Installation fehlgeschlagen: ombrelyte-client aus "
                                   "dem Tarball (version): mit dem Ende des Daemons abgebrochen"));
  EXPECT_EQ(test::readFile(target_.executablePath).value_or(""), "old program");
  EXPECT_THAT(files_.list(), ::testing::Not(Contains(::testing::StartsWith(".ombrelyte-client."))));
  // The candidate and what it started are gone (or zombies of whoever adopted them).
  std::istringstream pids(test::readFile(files_.file("candidate")).value_or(""));
  for (std::string pid; pids >> pid;) EXPECT_TRUE(test::processEnds(pid)) << pid;
}

TEST_F(InstallUpdateTest, MarkerReadAgainDecidesFileNameAndInstaller) {
  marker("unknown");
  fakes_.add("dpkg", "exit 0");
  EXPECT_FALSE(install(publish("0.11.0", "package")));
  EXPECT_THAT(rec_.lines, ElementsAre("INFO Update 0.11.0 wird installiert (unknown).",
                                      "ERROR Update-Installation fehlgeschlagen: unbekannter "
                                      "Installationsweg: unknown"));
}

TEST_F(InstallUpdateTest, TarballWithoutTheProgramLeavesTheOldOne) {
  marker("tarball");
  EXPECT_FALSE(install(publish("0.11.0", makeTarball({{.name = "README", .content = "x"}}))));
  EXPECT_THAT(rec_.lines, Contains("ERROR Update-Installation fehlgeschlagen: Tarball enthält "
                                   "keine ombrelyte-client-Binary"));
  EXPECT_EQ(test::readFile(target_.executablePath).value_or(""), "old program");
}

TEST_F(InstallUpdateTest, UnusableTempDirectoryIsReported) {
  marker("deb");
  ::setenv("TMPDIR", tmpDir_.file("absent").c_str(), 1);
  EXPECT_FALSE(install(publish("0.11.0", "package")));
  ASSERT_EQ(rec_.lines.size(), 1u);
  EXPECT_THAT(rec_.lines[0],
              StartsWith("ERROR Temp-Verzeichnis für das Update nicht anlegbar: mkdtemp " +
                         tmpDir_.file("absent") + "/ombrelyte-update-"));
}

TEST_F(InstallUpdateTest, UnwritablePackageIsReported) {
  marker("deb");
  // A file size limit lets the write fail even for root.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const bool ok = install(publish("0.11.0", "package bigger than four bytes"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(ok);
  ASSERT_EQ(rec_.lines.size(), 1u);
  EXPECT_THAT(rec_.lines[0], StartsWith("ERROR Update-Paket nicht schreibbar: write "));
}

}  // namespace
}  // namespace ombrelyte::selfupdate
