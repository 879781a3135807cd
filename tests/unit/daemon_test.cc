/*
 * Runs the daemon loop on scripted cycles, a fake clock and a recorded log, and checks the waits,
 * log lines and status records that result. A test fills configs_ and script_ and sets its hooks
 * before run(), because run() hands the App the factories and clock as they stand then. Discovery
 * takes the next cycle off the shared script and the update client answers from the same cycle,
 * while the clock's callback records each wait, swaps the configuration and at last cancels. A
 * second run() in one test needs a new CancelSource, as the old one stays cancelled. The
 * DaemonWaitTest cases leave the script aside and check the longest interval, one of them on the
 * real clock.
 */
#include "cli/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "core/status_file.h"
#include "support/fake_clock.h"
#include "support/fake_dns.h"
#include "support/fake_network.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

constexpr const char* kVersion = "1.2.3";

using net::AnnouncementListener;
using test::FakeListener;
using test::FakeWatch;
using test::TempDir;

// One scripted cycle: whether discovery finds an address (a new one every cycle, so the cache
// never stops a request), what the service answers, and what happens meanwhile.
struct CycleScript {
  // The defaults make `{}` a healthy cycle, so a test spells out only what differs.
  bool found = true;
  Result<UpdateResponse> reply = parseUpdateResponse("good");
  std::function<void()> during = {};
};

// Shared by reference between the two fakes. The cycle moves from the queue into `current`, so its
// reply is still there when the client asks for it later in the same cycle.
struct Script {
  std::deque<CycleScript> cycles;
  // Counts started cycles, whether or not they found an address, and gives the address its last
  // number.
  std::size_t ran = 0;
  CycleScript current;
};

// Its IPv4 query is what starts a scripted cycle. With IPv4 switched off no cycle is used up and
// `ran` stays 0, so such a test has to cancel by itself.
struct ScriptedDiscovery : AddressDiscovery {
  explicit ScriptedDiscovery(Script& s) : script(s) {}
  std::optional<std::string> discoverIpv4(const Context&) override {
    // front() on an empty deque is undefined, so a surplus cycle fails the test here and goes on
    // as one without an address.
    if (script.cycles.empty()) {
      ADD_FAILURE() << "more cycles than scripted";
      return std::nullopt;
    }
    script.current = std::move(script.cycles.front());
    script.cycles.pop_front();
    ++script.ran;
    // Runs after the cycle was counted but before its address is returned, so a cancel or close
    // made here falls in the middle of the cycle, ahead of the request.
    if (script.current.during) script.current.during();
    if (!script.current.found) return std::nullopt;
    // Numbered by started cycles: if the fourth finds nothing, the fifth still gives 192.0.2.5.
    return "192.0.2." + std::to_string(script.ran);
  }
  std::optional<std::string> discoverIpv6(const Context&) override { return std::nullopt; }
  // The fixture's script_ is reset by assignment in place, which keeps this reference valid.
  Script& script;
};

struct ScriptedUpdateClient : UpdateClient {
  explicit ScriptedUpdateClient(Script& s) : script(s) {}
  Result<UpdateResponse> sendUpdate(const Context&, const std::optional<std::string>&,
                                    const std::optional<std::string>&) override {
    // Relies on discoverIpv4 having run first in this cycle; otherwise it would repeat the
    // previous cycle's answer.
    return script.current.reply;
  }
  Script& script;
};

// A configuration file's content; nothing for no file.
using ConfigFile = std::optional<std::string>;

// Interval in minutes. The default of 5 is where the waits of 5 and the text "5m0s" in the
// expectations come from.
ConfigFile validConfig(std::int64_t interval = 5) {
  Config c = defaultConfig();
  c.hostname = "home.example.net";
  c.apiKey = "ombrel_secret";
  c.updateIntervalMinutes = interval;
  return c.encodeJson();
}

// A readable file that is still not usable: the daemon idles with "Hostname fehlt." instead of the
// message for an absent file.
const ConfigFile kNoHostname = R"({"apiKey":"ombrel_secret"})";

const std::string kStart =
    "INFO ombrelyte-client " + std::string(kVersion) + " startet (Daemon-Modus).";

// Runs the daemon with fakes: configuration files that change after every wait (the last one
// stays), scripted cycles, and waits that return at once after recording how long they would
// be and what the status file held. Once every scripted cycle ran, the next wait is cancelled.
class DaemonTest : public ::testing::Test {
 protected:
  // Blocks until the daemon ends and returns its exit code. A test must make sure that it ends, by
  // running out of cycles, cancelling, or closing installed_.
  int run() {
    writeConfig();
    // The order matters: the wait and status are recorded first, then the configuration changes,
    // then the test's own hook runs, and only then may the run be cancelled.
    clock_->onWait = [this](std::size_t) {
      // Counted in whole minutes, so retry waits of one or two seconds are recorded as 0.
      waits_.push_back(clock_->waits().back().count());
      records_.push_back(status_.load());
      // The last entry is never popped, because writeConfig() reads front(); configs_ must
      // therefore never be empty.
      if (configs_.size() > 1) {
        configs_.pop_front();
        writeConfig();
      }
      // Gets the number of this wait, starting at 1, since the wait was already added above. It
      // also runs on the wait that ends the script.
      if (onWait_) onWait_(waits_.size());
      // `ran > 0` keeps a script that was empty from the start from cancelling here; such a test
      // cancels in onWait_.
      if (script_.cycles.empty() && script_.ran > 0) cancel_.cancel();
      // Ends a daemon that keeps waiting without using up its cycles: the 51st wait cancels it, so
      // the test fails on its expectations instead of hanging.
      if (waits_.size() > 50) cancel_.cancel();
    };
    // The factories are copied in, so changing watchNetwork_ and the like during a run has no
    // effect on it. A random value of 0.0 makes retry waits predictable, and hookOwner is the user
    // running the test, who also owns the files it creates.
    const App app{
        .settings = {.version = kVersion},
        .locations = {.configDir = dir_.path(), .stateDir = dir_.path()},
        .log = rec_.log(),
        .buildCycle =
            [this](const Config& config) {
              // Every build makes new fakes over the same script and cache file, so a cycle built
              // again after a configuration change carries on where the script stands.
              return std::make_unique<UpdateCycle>(
                  CycleParts{.discovery = std::make_unique<ScriptedDiscovery>(script_),
                             .client = std::make_unique<ScriptedUpdateClient>(script_),
                             .cacheFile = dir_.file("ipstate.json"),
                             .clock = clock_},
                  config, Log());
            },
        .systemctl = {},
        .startSelfUpdate =
            [this](Context, Notification n) {
              // Kept so that a test can play a finished installation by calling
              // installed_.close(). The empty thread does no work and is not joinable.
              installed_ = n;
              return std::thread();
            },
        .watchNetwork = watchNetwork_,
        .listenForAnnouncements = listenForAnnouncements_,
        .openAuthoritativeDns = openDns_,
        .clock = clock_,
        .random = [] { return 0.0; },
        .hookOwner = ::geteuid(),
    };
    return runDaemon(app, cancel_.context());
  }

  // An entry without content means that the file is absent. Removing a file that does not exist is
  // no error, so such an entry may also come first.
  void writeConfig() const {
    if (configs_.front()) {
      test::writeRaw(dir_.file("config.json"), *configs_.front());
    } else {
      std::filesystem::remove(dir_.file("config.json"));
    }
  }

  std::string missingMessage() const {
    return "Keine Konfiguration gefunden (" + dir_.file("config.json") +
           "). Bitte mit 'sudo ombrelyte-client configure' einrichten.";
  }

  // A fresh start for the next case of a table: no lines, waits, records, status or cache
  // file, a new context and clock, and the given configuration files and cycles.
  void reset(std::deque<ConfigFile> configs, std::deque<CycleScript> cycles) {
    rec_.lines.clear();
    waits_.clear();
    records_.clear();
    std::filesystem::remove(status_.path());
    std::filesystem::remove(dir_.file("ipstate.json"));
    configs_ = std::move(configs);
    script_ = Script{};
    script_.cycles = std::move(cycles);
    // The hook of the previous case may capture that case's values, so a case that needs one sets
    // it after reset().
    onWait_ = nullptr;
    cancel_ = CancelSource();
    clock_ = std::make_shared<test::FakeClock>();
  }

  // Leaves out the start line and the worker's line. At least two lines must have been logged, or
  // the range would begin past the end.
  std::vector<std::string> cycleLines() const {
    return std::vector<std::string>(rec_.lines.begin() + 2, rec_.lines.end());
  }

  // Declared before status_, whose initialiser uses the directory; members are initialised in the
  // order of declaration.
  TempDir dir_;
  // Shared with the App and the cycle, so the loop's waits also move the timestamps in the status
  // records.
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  StatusFile status_{dir_.file("status.json"), kVersion};
  CancelSource cancel_;
  Notification installed_;
  std::deque<ConfigFile> configs_{validConfig()};
  Script script_;
  std::function<void(std::size_t)> onWait_;
  // This and the next two stay empty unless a test or derived fixture sets them, so the plain
  // tests run without a network watch, announcements or authoritative DNS.
  std::function<Result<std::unique_ptr<net::NetworkWatch>>(const Config&)> watchNetwork_;
  std::function<Result<std::unique_ptr<net::AnnouncementListener>>()> listenForAnnouncements_;
  std::function<std::unique_ptr<net::AuthoritativeDns>()> openDns_;
  test::LogRecorder rec_;
  // Filled together with records_: waits_[i] is the length of a wait and records_[i] the status
  // the daemon had written before it.
  std::vector<std::int64_t> waits_;
  std::vector<std::optional<DaemonStatus>> records_;
};

TEST_F(DaemonTest, WaitsTheIntervalAndBacksOffAfterAPermanentRefusal) {
  // A good answer, a refusal, trouble at the service, no address, and an unchanged address.
  // `nochg` counts as healthy, like `good`.
  script_.cycles = {{},
                    {.reply = parseUpdateResponse("badauth")},
                    {.reply = parseUpdateResponse("911")},
                    {.found = false},
                    {.reply = parseUpdateResponse("nochg")}};
  EXPECT_EQ(run(), 0);
  // After each warning a retry: a drawn share (none here, so the least, a sixtieth) of 1, then
  // 2 minutes; the healthy cycle ends them.
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{5, 30, 0, 0, 5}));
  // Only the refusal is logged as a failure. The two warnings show in the status records alone,
  // and the cycle itself is built with an empty Log, so these lines come from the loop.
  EXPECT_EQ(rec_.lines,
            (std::vector<std::string>{
                kStart, "INFO Update-Worker gestartet (Intervall 5m0s, Host home.example.net).",
                "ERROR Fataler Fehler — nächster Versuch in 30m0s: Authentifizierung "
                "fehlgeschlagen — API-Key prüfen.",
                "INFO Beende auf Signal."}));

  const std::vector<std::string> states = {"ok", "error", "warning", "warning", "ok"};
  ASSERT_EQ(records_.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(records_[i]) << i;
    EXPECT_EQ(records_[i]->state, states[i]) << i;
    EXPECT_EQ(records_[i]->hostname, "home.example.net");
    EXPECT_EQ(records_[i]->lastIpv4, i < 4 ? "192.0.2.1" : "192.0.2.5");
    EXPECT_EQ(records_[i]->daemonVersion, kVersion);
  }
  EXPECT_EQ(records_[3]->message, "Keine öffentliche IP-Adresse ermittelbar.");
  // The last success moves only with healthy cycles.
  for (std::size_t i : {1, 2, 3}) {
    EXPECT_TRUE(records_[i]->lastSuccessAt->sameInstant(*records_[0]->lastSuccessAt)) << i;
  }
  // The clock moved on by the waits before the fifth cycle.
  EXPECT_EQ(records_[4]->lastSuccessAt->utc - records_[0]->lastSuccessAt->utc,
            std::chrono::minutes(5 + 30) + std::chrono::seconds(1 + 2));
  EXPECT_TRUE(records_[4]->updatedAt->sameInstant(*records_[4]->lastSuccessAt));
}

TEST_F(DaemonTest, IdlesUntilTheConfigurationIsValidAndCarriesTheLastSuccess) {
  // Written with an offset of +02:00 so that the comparisons below also show that the offset is
  // kept, not only the instant.
  test::writeRaw(status_.path(),
                 R"({"state":"ok","message":"","lastSuccessAt":"2024-06-01T12:00:00+02:00"})");
  // No file, then one without a hostname, then a valid one. Each idle wait of a minute ends with
  // the next file in place, so the third pass is the first to run a cycle.
  configs_ = {std::nullopt, kNoHostname, validConfig(1)};
  script_.cycles = {{.reply = parseUpdateResponse("911")}};
  EXPECT_EQ(run(), 0);
  // The unhealthy cycle retries after the least share of a minute.
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{1, 1, 0}));
  EXPECT_EQ(rec_.lines,
            (std::vector<std::string>{
                kStart, "ERROR ombrelyte-client läuft im Leerlauf — " + missingMessage(),
                "ERROR ombrelyte-client läuft im Leerlauf — Hostname fehlt.",
                "INFO Update-Worker gestartet (Intervall 1m0s, Host home.example.net).",
                "INFO Beende auf Signal."}));
  ASSERT_TRUE(records_[0]);
  EXPECT_EQ(records_[0]->state, "idle");
  EXPECT_EQ(records_[0]->message, missingMessage());
  // Without a configuration there is no hostname to report.
  EXPECT_EQ(records_[0]->hostname, "");
  EXPECT_EQ(formatRfc3339(*records_[0]->lastSuccessAt), "2024-06-01T12:00:00+02:00");
  EXPECT_EQ(records_[1]->message, "Hostname fehlt.");
  // An unhealthy first cycle keeps the last success read at the start of the loop.
  EXPECT_EQ(records_[2]->state, "warning");
  EXPECT_EQ(formatRfc3339(*records_[2]->lastSuccessAt), "2024-06-01T12:00:00+02:00");
}

TEST_F(DaemonTest, IntervalBeyondTheClockRangeIdlesWithItsReason) {
  struct Case {
    std::int64_t interval;
    std::string line;
  };
  // The largest allowed value, 153722867 minutes, is 2562047 hours and 47 minutes; one minute more
  // is refused before any cycle runs.
  const Case cases[] = {
      {kMaxIntervalMinutes,
       "INFO Update-Worker gestartet (Intervall 2562047h47m0s, Host home.example.net)."},
      {kMaxIntervalMinutes + 1,
       "ERROR ombrelyte-client läuft im Leerlauf — Update-Intervall darf höchstens 153722867 "
       "Minuten (etwa 292 Jahre) betragen."},
  };
  for (const Case& c : cases) {
    reset({validConfig(c.interval)}, {{}});
    // The refused interval never starts a cycle, so `ran` stays 0 and run() would not cancel until
    // its limit of waits.
    onWait_ = [this](std::size_t) { cancel_.cancel(); };
    EXPECT_EQ(run(), 0);
    ASSERT_GE(rec_.lines.size(), 2u);
    EXPECT_EQ(rec_.lines[1], c.line);
  }
}

TEST_F(DaemonTest, SignalDuringACycleWritesNoRecordForIt) {
  // The second answer would normally log a fatal error and write the state "error". Since the
  // signal comes during that cycle, neither may appear.
  script_.cycles = {
      {}, {.reply = parseUpdateResponse("badauth"), .during = [this] { cancel_.cancel(); }}};
  onWait_ = [](std::size_t) {};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(cycleLines(), std::vector<std::string>{"INFO Beende auf Signal."});
  // Still the record of the first cycle.
  EXPECT_EQ(status_.load()->state, "ok");
}

TEST_F(DaemonTest, AStopWhileAQueryHangsEndsTheDaemon) {
  // Servers that never answer.
  openDns_ = [clock = clock_] {
    return std::make_unique<test::FakeDns>(
        [](const std::string&, net::AddressType)
            -> std::optional<Result<net::AuthoritativeAnswer>> { return std::nullopt; },
        [clock] { return clock->steadyNow(); });
  };
  // The second cycle is there to be left over: `ran` staying at 1 shows that no cycle started
  // after the stop.
  script_.cycles = {{}, {}};
  onWait_ = [this](std::size_t n) {
    if (n == 1) cancel_.cancel();
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(rec_.lines.back(), "INFO Beende auf Signal.");
  EXPECT_EQ(script_.ran, 1u);
}

TEST_F(DaemonTest, UpdateInstalledEndsTheDaemon) {
  struct Case {
    std::string name;
    bool idle;
    bool duringCycle;
    // The last line expected in the log. An idle daemon ends without the line about the installed
    // update, so its idle message stays last.
    std::vector<std::string> last;
  };
  const std::string installedLine =
      "INFO Update installiert — Daemon beendet sich, systemd startet die neue Version.";
  const Case cases[] = {
      {"during the wait", false, false, {installedLine}},
      {"during a cycle", false, true, {installedLine}},
      {"while idle", true, false, {"ERROR ombrelyte-client läuft im Leerlauf — Hostname fehlt."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset({c.idle ? kNoHostname : validConfig()}, {{.reply = parseUpdateResponse("nochg")}, {}});
    // Set after reset(), which replaces the whole script. The first cycle and its wait pass
    // undisturbed and the second closes the notification.
    if (c.duringCycle) script_.cycles[1].during = [this] { installed_.close(); };
    onWait_ = [this, c](std::size_t n) {
      if (c.idle || (!c.duringCycle && n == 1)) installed_.close();
    };
    EXPECT_EQ(run(), 0);
    ASSERT_GE(rec_.lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(rec_.lines.end() - 1, rec_.lines.end()), c.last);
    if (c.duringCycle) {
      // The cycle and its status record complete first.
      EXPECT_EQ(status_.load()->message, "DynDNS aktualisiert: 192.0.2.2.");
    }
  }
}

TEST_F(DaemonTest, HooksHearOfChangesAndTurnsOfHealthWithTheCyclesFacts) {
  const std::string hooks = dir_.file("hooks.d");
  std::filesystem::create_directory(hooks);
  const std::string out = dir_.file("events");
  // The hook appends one line for each event, so the file shows both the order of events and the
  // values passed with them.
  test::writeRaw(hooks + "/10-record",
                 "#!/bin/sh\necho \"$OMBRELYTE_EVENT $OMBRELYTE_IPV4 $OMBRELYTE_PREVIOUS_IPV4 "
                 "$OMBRELYTE_STATE\" >> " +
                     out + "\n");
  std::filesystem::permissions(hooks + "/10-record", std::filesystem::perms(0755));
  script_.cycles = {{}, {.reply = parseUpdateResponse("911")}, {}};
  // The hooks run beside the loop; each wait lets them catch up with their cycle.
  const std::size_t linesAfter[] = {0, 2, 4, 7};
  onWait_ = [&](std::size_t n) {
    // Waits at most about ten seconds (2000 times 5 ms). If lines are still absent the run goes on
    // and the comparison at the end fails.
    for (int i = 0; i < 2000; ++i) {
      const auto text = test::readFile(out).value_or("");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= linesAfter[n]) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(test::readFile(out),
            "changed 192.0.2.1  ok\n"
            "cycle 192.0.2.1  ok\n"
            "failed 192.0.2.1 192.0.2.1 warning\n"
            "cycle 192.0.2.1 192.0.2.1 warning\n"
            "recovered 192.0.2.3 192.0.2.1 ok\n"
            "changed 192.0.2.3 192.0.2.1 ok\n"
            "cycle 192.0.2.3 192.0.2.1 ok\n");
}

TEST_F(DaemonTest, LastSuccessSurvivesARestart) {
  script_.cycles = {{}};
  EXPECT_EQ(run(), 0);
  const auto first = status_.load()->lastSuccessAt;
  ASSERT_TRUE(first);

  // The first run left the old source cancelled. The status file is kept on purpose, as the second
  // run must read the last success from it.
  cancel_ = CancelSource();
  records_.clear();
  script_.cycles = {{.reply = parseUpdateResponse("911")}};
  EXPECT_EQ(run(), 0);
  ASSERT_TRUE(records_.back()->lastSuccessAt);
  EXPECT_TRUE(records_.back()->lastSuccessAt->sameInstant(*first));
  EXPECT_EQ(records_.back()->lastSuccessAt->offsetSeconds, first->offsetSeconds);
}

// Gives the daemon a fake network watch and keeps a way to reach it, so that a test can raise
// events during a cycle.
class DaemonNetworkTest : public DaemonTest {
 protected:
  void SetUp() override {
    watchNetwork_ = [this](const Config&) -> Result<std::unique_ptr<net::NetworkWatch>> {
      auto w = std::make_unique<FakeWatch>();
      // The daemon owns the watch; this pointer is borrowed and may be used only while the run
      // that created it still holds it.
      watch_ = w.get();
      return w;
    };
  }

  FakeWatch* watch_ = nullptr;
};

const std::string kBroughtForward = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen.";

class DaemonAnnouncementTest : public DaemonNetworkTest {
 protected:
  void SetUp() override {
    DaemonNetworkTest::SetUp();
    listenForAnnouncements_ = [this]() -> Result<std::unique_ptr<AnnouncementListener>> {
      // Counts the requests for a listener, so that 0 proves the daemon did not even try.
      ++listens_;
      return std::make_unique<FakeListener>();
    };
  }

  int listens_ = 0;
};

// Three runs: IPv4 switched off, a watch that fails to open, and a listener that fails to open.
// The first two must not ask for a listener; the third must warn once and keep working.
TEST_F(DaemonAnnouncementTest, ListensOnlyWithIpv4AndAWatchAndWarnsOnceWhenItCannot) {
  Config ipv6Only = defaultConfig();
  ipv6Only.hostname = "home.example.net";
  ipv6Only.apiKey = "ombrel_secret";
  ipv6Only.enableIpv4 = false;
  ipv6Only.enableIpv6 = true;
  configs_ = {ipv6Only.encodeJson()};
  // The scripted cycles ask only for IPv4 addresses; one wait is enough.
  onWait_ = [this](std::size_t) { cancel_.cancel(); };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(listens_, 0);
  onWait_ = nullptr;
  waits_.clear();

  // Called by hand to put back the working factories before this run replaces one of them.
  SetUp();
  cancel_ = CancelSource();
  watchNetwork_ = [](const Config&) -> Result<std::unique_ptr<net::NetworkWatch>> {
    return fail("socket(netlink): Operation not permitted");
  };
  configs_ = {validConfig()};
  script_.cycles = {{}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(listens_, 0);

  SetUp();
  cancel_ = CancelSource();
  // The second run logged lines too, and cycleLines() drops only the first two of all.
  rec_.lines.clear();
  listenForAnnouncements_ = []() -> Result<std::unique_ptr<AnnouncementListener>> {
    return fail("bind(udp): Address already in use");
  };
  // The lambda reads watch_ when the cycle runs, by which time the factory has set it for this
  // run. The announcement arrives during the second cycle and brings the third forward.
  script_.cycles = {{}, {.during = [this] { watch_->announce(); }}, {}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(cycleLines(),
            (std::vector<std::string>{
                "WARN Router-Meldungen (NAT-PMP/PCP) werden nicht empfangen (bind(udp): Address "
                "already in use) — eine neue Adresse des Routers zeigt erst der nächste Zyklus.",
                kBroughtForward, "INFO Beende auf Signal."}));
}

TEST(DaemonWaitTest, LargestIntervalWaitsUntilTheSignal) {
  const App app = realApp({.version = kVersion, .secondsPerMinute = 60},
                          {.locations = {.configDir = "/nonexistent", .stateDir = "/nonexistent"},
                           .instance = {},
                           .base = {}},
                          Log());
  // Declared before `waited`, whose destructor blocks until the thread is done, so the references
  // held by the thread stay valid.
  CancelSource cancel;
  Notification installed;
  auto waited = std::async(std::launch::async, [&] {
    return app.clock->wait(std::chrono::minutes(kMaxIntervalMinutes), cancel.context(),
                           {installed});
  });
  // A deadline that overflowed the clock would have ended the wait at once.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel.cancel();
  // Cancelling the context gives kNotified too, although `installed` was never closed.
  EXPECT_EQ(waited.get(), WaitResult::kNotified);
}

TEST(DaemonWaitTest, IntervalRangeBoundary) {
  EXPECT_TRUE(checkIntervalRange(153722867));
  EXPECT_FALSE(checkIntervalRange(153722868));
  // Multiplying this value by the nanoseconds of a minute would overflow, so the check has to
  // refuse it without relying on that product.
  EXPECT_FALSE(checkIntervalRange(std::numeric_limits<std::int64_t>::max()));
  // The constant is exactly the last minute count whose nanoseconds fit a signed 64 bits.
  constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
  EXPECT_EQ(kMaxIntervalMinutes, std::numeric_limits<std::int64_t>::max() / kNanosPerMinute);
}

}  // namespace
}  // namespace ombrelyte::cli
