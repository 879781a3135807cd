#include "cli/daemon.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <filesystem>
#include "support/temp_dir.h"

namespace ombrelyte::cli {
namespace {

constexpr const char* kVersion = "1.2.3";

using testing::TempDir;

// One scripted cycle: whether discovery finds an address (a new one every cycle, so the cache
// never stops a request), what the service answers, and what happens meanwhile.
struct CycleScript {
  bool found = true;
  Result<Response> reply = ParseResponse("good");
  std::function<void()> during = {};
};

struct Script {
  std::deque<CycleScript> cycles;
  std::size_t ran = 0;
  CycleScript current;
};

struct ScriptedResolver : PublicIPResolver {
  explicit ScriptedResolver(Script& s) : script(s) {}
  std::string ResolveIPv4(const Context&) override {
    if (script.cycles.empty()) {
      ADD_FAILURE() << "more cycles than scripted";
      return "";
    }
    script.current = std::move(script.cycles.front());
    script.cycles.pop_front();
    ++script.ran;
    if (script.current.during) script.current.during();
    return script.current.found ? "192.0.2." + std::to_string(script.ran) : "";
  }
  std::string ResolveIPv6(const Context&) override { return ""; }
  Script& script;
};

struct ScriptedUpdater : DynDNSUpdater {
  explicit ScriptedUpdater(Script& s) : script(s) {}
  Result<Response> SendUpdate(const Context&, const std::string&, const std::string&) override {
    return script.current.reply;
  }
  Script& script;
};

Config validConfig(std::int64_t interval = 5) {
  Config c = NewConfig();
  c.Hostname = "home.example.net";
  c.APIKey = "ombrel_secret";
  c.UpdateIntervalMinutes = interval;
  return c;
}

const std::string kStart =
    "INFO ombrelyte-client " + std::string(kVersion) + " startet (Daemon-Modus).";
const std::string kMissing =
    "Keine Konfiguration gefunden (/x/config.json). Bitte mit 'sudo ombrelyte-client "
    "configure' einrichten.";

// Runs the daemon with fakes: configurations handed out in order (the last one repeats),
// scripted cycles, and waits that return at once after recording how long they would be and
// what the status file held. Once every scripted cycle ran, the next wait is cancelled.
class DaemonTest : public ::testing::Test {
 protected:
  int run() {
    DaemonDeps deps;
    deps.version = kVersion;
    deps.log = Log([this](LogLevel level, const std::string& message) {
      lines.push_back(std::string(level) + " " + message);
    });
    deps.loadConfig = [this]() -> std::expected<Config, ConfigError> {
      auto next = configs.front();
      if (configs.size() > 1) configs.pop_front();
      return next;
    };
    deps.buildCycle = [this](const Config& config) {
      CycleObjects objects;
      objects.cache = std::make_unique<IPStateCache>(dir.file("ipstate.json"));
      objects.resolver = std::make_unique<ScriptedResolver>(script);
      objects.updater = std::make_unique<ScriptedUpdater>(script);
      objects.orchestrator = std::make_unique<Orchestrator>(*objects.resolver, *objects.updater,
                                                            *objects.cache, config, Log());
      return objects;
    };
    deps.wait = [this](std::int64_t minutes, const Context& ctx, const Notification& done) {
      if (ctx.cancelled() || done.isClosed()) return WaitResult::Notified;
      waits.push_back(minutes);
      records.push_back(status.Load());
      if (onWait) onWait(waits.size());
      if (script.cycles.empty() && script.ran > 0) cancel.cancel();
      if (waits.size() > 50) cancel.cancel();
      return ctx.cancelled() || done.isClosed() ? WaitResult::Notified : WaitResult::TimedOut;
    };
    return runDaemon(
        cancel.context(), [this](Context, Notification n) { installed = n; }, status, deps);
  }

  std::vector<std::string> cycleLines() const {
    return std::vector<std::string>(lines.begin() + 2, lines.end());
  }

  TempDir dir;
  StatusFile status{dir.file("status.json"), kVersion};
  CancelSource cancel;
  Notification installed;
  std::deque<std::expected<Config, ConfigError>> configs{validConfig()};
  Script script;
  std::function<void(std::size_t)> onWait;
  std::vector<std::string> lines;
  std::vector<std::int64_t> waits;
  std::vector<std::optional<DaemonStatus>> records;
};

TEST_F(DaemonTest, WaitsTheIntervalAndBacksOffAfterAPermanentRefusal) {
  script.cycles = {{},
                   {.reply = ParseResponse("badauth")},
                   {.reply = ParseResponse("911")},
                   {.found = false},
                   {.reply = ParseResponse("nochg")}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 30, 5, 5, 5}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                kStart, "INFO Update-Worker gestartet (Intervall 5m0s, Host home.example.net).",
                "ERROR Fataler Fehler — nächster Versuch in 30m0s: Authentifizierung "
                "fehlgeschlagen — API-Key prüfen.",
                "INFO Beende auf Signal."}));

  const std::vector<std::string> states = {"ok", "error", "warning", "warning", "ok"};
  ASSERT_EQ(records.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(records[i]) << i;
    EXPECT_EQ(records[i]->State, states[i]) << i;
    EXPECT_EQ(records[i]->Hostname, "home.example.net");
    EXPECT_EQ(records[i]->LastIPv4, i < 4 ? "192.0.2.1" : "192.0.2.5");
    EXPECT_EQ(records[i]->DaemonVersion, kVersion);
  }
  EXPECT_EQ(records[3]->Message, "Keine öffentliche IP-Adresse ermittelbar.");
  // The last success moves only with healthy cycles.
  for (std::size_t i : {1, 2, 3}) {
    EXPECT_TRUE(records[i]->LastSuccessAt->sameInstant(*records[0]->LastSuccessAt)) << i;
  }
  EXPECT_GT(records[4]->LastSuccessAt->utc, records[0]->LastSuccessAt->utc);
}

TEST_F(DaemonTest, BackOffIsTheLongerOfIntervalAndThirtyMinutes) {
  struct Case {
    std::int64_t interval, wait;
    std::string text;
  };
  for (const Case& c : {Case{1, 30, "30m0s"}, Case{30, 30, "30m0s"}, Case{60, 60, "1h0m0s"}}) {
    SetUp();
    lines.clear();
    waits.clear();
    configs = {validConfig(c.interval)};
    script.cycles = {{.reply = ParseResponse("notfqdn")}};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(waits, std::vector<std::int64_t>{c.wait});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "ERROR Fataler Fehler — nächster Versuch in " + c.text +
                            ": Hostname ist kein gültiger FQDN.");
    cancel = CancelSource();
  }
}

TEST_F(DaemonTest, IdlesUntilTheConfigurationIsValidAndCarriesTheLastSuccess) {
  testing::writeRaw(status.path(),
                    R"({"state":"ok","message":"","lastSuccessAt":"2024-06-01T12:00:00+02:00"})");
  configs = {std::unexpected(ConfigError{kMissing}),
             std::unexpected(ConfigError{"Hostname fehlt."}), validConfig(1)};
  script.cycles = {{.reply = ParseResponse("911")}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kStart, "ERROR ombrelyte-client läuft im Leerlauf — " + kMissing,
                       "ERROR ombrelyte-client läuft im Leerlauf — Hostname fehlt.",
                       "INFO Update-Worker gestartet (Intervall 1m0s, Host home.example.net).",
                       "INFO Beende auf Signal."}));
  ASSERT_TRUE(records[0]);
  EXPECT_EQ(records[0]->State, "idle");
  EXPECT_EQ(records[0]->Message, kMissing);
  EXPECT_EQ(records[0]->Hostname, "");
  EXPECT_EQ(formatRFC3339(*records[0]->LastSuccessAt), "2024-06-01T12:00:00+02:00");
  EXPECT_EQ(records[1]->Message, "Hostname fehlt.");
  // An unhealthy first cycle keeps the last success read at the start of the loop.
  EXPECT_EQ(records[2]->State, "warning");
  EXPECT_EQ(formatRFC3339(*records[2]->LastSuccessAt), "2024-06-01T12:00:00+02:00");
}

TEST_F(DaemonTest, IntervalBeyondTheClockRangeIdlesWithItsReason) {
  struct Case {
    std::int64_t interval;
    std::string line;
  };
  const Case cases[] = {
      {MaxIntervalMinutes,
       "INFO Update-Worker gestartet (Intervall 2562047h47m0s, Host home.example.net)."},
      {MaxIntervalMinutes + 1,
       "ERROR ombrelyte-client läuft im Leerlauf — Update-Intervall darf höchstens 153722867 "
       "Minuten (etwa 292 Jahre) betragen."},
  };
  for (const Case& c : cases) {
    lines.clear();
    configs = {validConfig(c.interval)};
    script = Script{};
    script.cycles = {{}};
    onWait = [this](std::size_t) { cancel.cancel(); };
    EXPECT_EQ(run(), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
    cancel = CancelSource();
  }
}

TEST_F(DaemonTest, SignalDuringACycleWritesNoRecordForIt) {
  script.cycles = {{}, {.reply = ParseResponse("badauth"), .during = [this] { cancel.cancel(); }}};
  onWait = [](std::size_t) {};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(cycleLines(), std::vector<std::string>{"INFO Beende auf Signal."});
  EXPECT_EQ(status.Load()->State, "ok");
}

TEST_F(DaemonTest, UpdateInstalledEndsTheDaemon) {
  struct Case {
    std::string name;
    bool idle;
    bool duringCycle;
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
    lines.clear();
    waits.clear();
    records.clear();
    std::filesystem::remove(status.path());
    configs = {
        c.idle ? std::expected<Config, ConfigError>(std::unexpected(ConfigError{"Hostname fehlt."}))
               : validConfig()};
    script = Script{};
    script.cycles = {{.reply = ParseResponse("nochg")}, {}};
    if (c.duringCycle) script.cycles[1].during = [this] { installed.close(); };
    onWait = [this, c](std::size_t n) {
      if (c.idle || (!c.duringCycle && n == 1)) installed.close();
    };
    EXPECT_EQ(run(), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 1, lines.end()), c.last);
    if (c.duringCycle) {
      // The cycle and its status record complete first.
      EXPECT_EQ(status.Load()->Message, "DynDNS aktualisiert: 192.0.2.2.");
    }
    cancel = CancelSource();
  }
}

TEST_F(DaemonTest, LastSuccessSurvivesARestart) {
  script.cycles = {{}};
  EXPECT_EQ(run(), 0);
  const auto first = status.Load()->LastSuccessAt;
  ASSERT_TRUE(first);

  cancel = CancelSource();
  records.clear();
  script.cycles = {{.reply = ParseResponse("911")}};
  EXPECT_EQ(run(), 0);
  ASSERT_TRUE(records.back()->LastSuccessAt);
  EXPECT_TRUE(records.back()->LastSuccessAt->sameInstant(*first));
  EXPECT_EQ(records.back()->LastSuccessAt->offsetSeconds, first->offsetSeconds);
}

TEST(DaemonWaitTest, LargestIntervalWaitsUntilTheSignal) {
  const App app{.settings = {.version = kVersion, .secondsPerMinute = 60},
                .locations = {.configDir = "/nonexistent", .stateDir = "/nonexistent"},
                .log = Log()};
  const DaemonDeps deps = realDaemonDeps(app);
  CancelSource cancel;
  Notification installed;
  auto waited = std::async(std::launch::async, [&] {
    return deps.wait(MaxIntervalMinutes, cancel.context(), installed);
  });
  // A deadline that overflowed the clock would have ended the wait at once.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel.cancel();
  EXPECT_EQ(waited.get(), WaitResult::Notified);
}

TEST(DaemonWaitTest, IntervalRangeBoundary) {
  EXPECT_TRUE(checkIntervalRange(153722867));
  EXPECT_FALSE(checkIntervalRange(153722868));
  EXPECT_FALSE(checkIntervalRange(std::numeric_limits<std::int64_t>::max()));
  // The constant is exactly the last minute count whose nanoseconds fit a signed 64 bits.
  constexpr std::int64_t nanosPerMinute = 60'000'000'000;
  EXPECT_EQ(MaxIntervalMinutes, std::numeric_limits<std::int64_t>::max() / nanosPerMinute);
}

}  // namespace
}  // namespace ombrelyte::cli
