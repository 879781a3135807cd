#include "core/cycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace ombrelyte {
namespace {

using test::TempDir;

struct FakeResolver : PublicIpResolver {
  std::optional<std::string> ipv4, ipv6;
  std::vector<std::string> asked;
  std::optional<std::string> resolveIpv4(const Context&) override {
    asked.push_back("IPv4");
    return ipv4;
  }
  std::optional<std::string> resolveIpv6(const Context&) override {
    asked.push_back("IPv6");
    return ipv6;
  }
};

struct FakeUpdater : DynDnsUpdater {
  Result<Response> answer = fail("no answer scripted");
  // "" for a family sent without an address.
  std::vector<std::pair<std::string, std::string>> sent;
  Result<Response> sendUpdate(const Context&, const std::optional<std::string>& ipv4,
                              const std::optional<std::string>& ipv6) override {
    sent.emplace_back(ipv4.value_or(""), ipv6.value_or(""));
    return answer;
  }
};

// A service answer as the parser makes it, with Raw set as given.
Response answer(std::string_view word, std::string raw) {
  Response r = parseResponse(word);
  r.raw = std::move(raw);
  return r;
}
Response answer(std::string_view text) { return answer(text, std::string(text)); }

struct Case {
  std::string name{};
  bool enable4 = true, enable6 = false;
  std::string found4{}, found6{};
  std::string cacheBefore{};  // ipstate.json before the cycle; empty: no file
  bool force = false;
  Result<Response> reply = fail("unused");
  // Expected:
  std::vector<std::string> asked{};
  std::vector<std::pair<std::string, std::string>> sent{};
  std::string outcome{};
  std::string message{};
  bool hasResponse = false;
  std::vector<std::string> log{};
  std::string cacheAfter{};  // ipstate.json after the cycle; empty: no file
};

class OrchestratorTest : public ::testing::TestWithParam<Case> {};

TEST_P(OrchestratorTest, RunsOneCycle) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("ipstate.json");
  if (!c.cacheBefore.empty()) test::writeRaw(path, c.cacheBefore);

  FakeResolver resolver;
  if (!c.found4.empty()) resolver.ipv4 = c.found4;
  if (!c.found6.empty()) resolver.ipv6 = c.found6;
  FakeUpdater updater;
  updater.answer = c.reply;
  IpStateCache cache(path);
  Config config = newConfig();
  config.enableIpv4 = c.enable4;
  config.enableIpv6 = c.enable6;
  std::vector<std::string> lines;
  Log log([&](LogLevel level, const std::string& message) {
    lines.push_back(std::string(logLevelName(level)) + " " + message);
  });

  const test::FakeClock clock;
  Orchestrator orchestrator(resolver, updater, cache, clock, config, log);
  const CycleResult result = orchestrator.runOnce(Context::background(), c.force);

  EXPECT_EQ(resolver.asked, c.asked);
  EXPECT_EQ(updater.sent, c.sent);
  EXPECT_EQ(cycleOutcomeName(result.outcome), c.outcome);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.response.has_value(), c.hasResponse);
  EXPECT_EQ(result.isHealthy(), c.outcome == "updated" || c.outcome == "unchanged");
  EXPECT_TRUE(result.at.sameInstant(clock.nowLocal()));
  EXPECT_EQ(result.at.offsetSeconds, clock.nowLocal().offsetSeconds);
  EXPECT_EQ(lines, c.log);
  EXPECT_EQ(readFile(path).value_or(""), c.cacheAfter);
}

const std::string kV4 = "192.0.2.7";
const std::string kV6 = "2001:db8::7";
const std::string kBoth = R"({"ipv4":"192.0.2.7","ipv6":"2001:db8::7"})";

INSTANTIATE_TEST_SUITE_P(
    Cycles, OrchestratorTest,
    ::testing::Values(
        Case{.name = "first_run_both_families_good",
             .enable6 = true,
             .found4 = kV4,
             .found6 = kV6,
             .reply = answer("good 192.0.2.7"),
             .asked = {"IPv4", "IPv6"},
             .sent = {{kV4, kV6}},
             .outcome = "updated",
             .message = "DynDNS aktualisiert: 192.0.2.7 / 2001:db8::7.",
             .hasResponse = true,
             .log = {"INFO DynDNS aktualisiert: 192.0.2.7 / 2001:db8::7."},
             .cacheAfter = kBoth},
        Case{.name = "same_addresses_send_nothing",
             .enable6 = true,
             .found4 = kV4,
             .found6 = "2001:DB8::7",
             .cacheBefore = kBoth,
             .asked = {"IPv4", "IPv6"},
             .outcome = "unchanged",
             .message = "IP unverändert (192.0.2.7 / 2001:DB8::7).",
             .log = {"DEBUG IP unverändert (192.0.2.7 / 2001:DB8::7) — kein Update nötig."},
             .cacheAfter = kBoth},
        Case{.name = "forced_nochg_records_again",
             .enable6 = true,
             .found4 = kV4,
             .found6 = kV6,
             .cacheBefore = R"({"ipv6":"2001:db8::7","ipv4":"192.0.2.7"})",
             .force = true,
             .reply = answer("nochg"),
             .asked = {"IPv4", "IPv6"},
             .sent = {{kV4, kV6}},
             .outcome = "unchanged",
             .message = "DynDNS unverändert: 192.0.2.7 / 2001:db8::7.",
             .hasResponse = true,
             .log = {"INFO DynDNS unverändert: 192.0.2.7 / 2001:db8::7."},
             .cacheAfter = kBoth},
        Case{.name = "only_ipv6_enabled",
             .enable4 = false,
             .enable6 = true,
             .found4 = kV4,
             .found6 = kV6,
             .reply = answer("good"),
             .asked = {"IPv6"},
             .sent = {{"", kV6}},
             .outcome = "updated",
             .message = "DynDNS aktualisiert: 2001:db8::7.",
             .hasResponse = true,
             .log = {"INFO DynDNS aktualisiert: 2001:db8::7."},
             .cacheAfter = R"({"ipv6":"2001:db8::7"})"},
        Case{.name = "ipv6_not_found_keeps_cached_ipv6",
             .enable6 = true,
             .found4 = "192.0.2.8",
             .cacheBefore = kBoth,
             .reply = answer("good"),
             .asked = {"IPv4", "IPv6"},
             .sent = {{"192.0.2.8", ""}},
             .outcome = "updated",
             .message = "DynDNS aktualisiert: 192.0.2.8.",
             .hasResponse = true,
             .log = {"WARN IPv6 aktiviert, aber keine öffentliche Adresse ermittelbar.",
                     "INFO DynDNS aktualisiert: 192.0.2.8."},
             .cacheAfter = R"({"ipv4":"192.0.2.8","ipv6":"2001:db8::7"})"},
        Case{.name = "nothing_found",
             .enable6 = true,
             .cacheBefore = kBoth,
             .asked = {"IPv4", "IPv6"},
             .outcome = "noPublicIp",
             .message = "Keine öffentliche IP-Adresse ermittelbar.",
             .log = {"WARN IPv4 aktiviert, aber keine öffentliche Adresse ermittelbar.",
                     "WARN IPv6 aktiviert, aber keine öffentliche Adresse ermittelbar.",
                     "WARN Keine öffentliche IP ermittelbar — Zyklus übersprungen."},
             .cacheAfter = kBoth},
        Case{.name = "badauth",
             .found4 = kV4,
             .reply = answer("badauth"),
             .asked = {"IPv4"},
             .sent = {{kV4, ""}},
             .outcome = "fatalError",
             .message = "Authentifizierung fehlgeschlagen — API-Key prüfen.",
             .hasResponse = true,
             .log = {"ERROR DynDNS-Update dauerhaft abgewiesen: badauth."}},
        Case{.name = "empty_answer_403",
             .found4 = kV4,
             .reply = answer("abuse", ""),
             .asked = {"IPv4"},
             .sent = {{kV4, ""}},
             .outcome = "fatalError",
             .message = "Vom Server als Missbrauch abgewiesen (gesperrt oder unzulässige Ziel-IP).",
             .hasResponse = true,
             .log = {"ERROR DynDNS-Update dauerhaft abgewiesen: ."}},
        Case{.name = "server_error_911",
             .found4 = kV4,
             .cacheBefore = R"({"ipv4":"192.0.2.1"})",
             .reply = answer("911"),
             .asked = {"IPv4"},
             .sent = {{kV4, ""}},
             .outcome = "transientError",
             .message =
                 "Vorübergehender Serverfehler (911). Erneuter Versuch im nächsten Intervall.",
             .hasResponse = true,
             .log = {"WARN DynDNS-Update vorübergehend fehlgeschlagen: 911."},
             .cacheAfter = R"({"ipv4":"192.0.2.1"})"},
        Case{.name = "hostile_answer_is_escaped",
             .found4 = kV4,
             .reply = answer("<3>forged\n\x1b[2J"),
             .asked = {"IPv4"},
             .sent = {{kV4, ""}},
             .outcome = "transientError",
             .message = "Vorübergehender Serverfehler (<3>forged\\n\\x1b[2J). Erneuter Versuch im "
                        "nächsten Intervall.",
             .hasResponse = true,
             .log = {"WARN DynDNS-Update vorübergehend fehlgeschlagen: <3>forged\\n\\x1b[2J."}},
        Case{.name = "request_failed",
             .found4 = kV4,
             .reply = fail("Operation timed out after 15000 milliseconds with 0 bytes received"),
             .asked = {"IPv4"},
             .sent = {{kV4, ""}},
             .outcome = "transientError",
             .message = "Update fehlgeschlagen: Operation timed out after 15000 milliseconds with "
                        "0 bytes received",
             .log = {"WARN Update-Request fehlgeschlagen (Netzwerkfehler?): Operation timed out "
                     "after 15000 milliseconds with 0 bytes received"}},
        Case{.name = "reported_address_is_not_recorded",
             .found4 = kV4,
             .reply = answer("good 198.51.100.9"),
             .asked = {"IPv4"},
             .sent = {{kV4, ""}},
             .outcome = "updated",
             .message = "DynDNS aktualisiert: 192.0.2.7.",
             .hasResponse = true,
             .log = {"INFO DynDNS aktualisiert: 192.0.2.7."},
             .cacheAfter = R"({"ipv4":"192.0.2.7"})"}),
    [](const auto& param) { return param.param.name; });

TEST(BuildCycleObjectsTest, OnlyTheOneMinuteIntervalKeepsConnectionsForTheNextCycle) {
  test::TlsServer server;
  server.on("/ip", {.body = "192.0.2.1\n"});
  TempDir dir;
  const CycleSettings settings{.ipStateFile = dir.file("ipstate.json"),
                               .updateServiceBaseUrl = server.url(""),
                               .userAgent = test::kAgent,
                               .clock = std::make_shared<test::FakeClock>()};
  for (const std::int64_t interval : {1, 2, 5}) {
    Config config = newConfig();
    config.updateIntervalMinutes = interval;
    config.ipv4DiscoveryUrls = std::vector<std::string>{server.url("/ip")};
    const CycleObjects objects = buildCycleObjects(config, settings, Log());
    ASSERT_TRUE(objects.resolver->resolveIpv4(Context::background()));
    ASSERT_TRUE(objects.resolver->resolveIpv4(Context::background()));
    const auto reqs = server.requests();
    const bool reused = reqs[reqs.size() - 2].remotePort == reqs.back().remotePort;
    EXPECT_EQ(reused, interval == 1) << interval;
    // A new connection still resumes the session of the one before.
    EXPECT_TRUE(reused || reqs.back().resumed) << interval;
  }
}

TEST(FatalMessageTest, NamesEveryRefusal) {
  const std::pair<std::string, std::string> cases[] = {
      {"abuse", "Vom Server als Missbrauch abgewiesen (gesperrt oder unzulässige Ziel-IP)."},
      {"nohost", "Hostname nicht gefunden oder nicht diesem Key zugeordnet."},
      {"badauth", "Authentifizierung fehlgeschlagen — API-Key prüfen."},
      {"notfqdn", "Hostname ist kein gültiger FQDN."},
      {"badparam", "Ungültige Parameter im Update-Request."},
      {"911", "Update dauerhaft abgewiesen."},
  };
  for (const auto& [word, message] : cases) {
    EXPECT_EQ(fatalMessage(parseResponse(word).code), message) << word;
  }
}

TEST(JoinAddressesTest, JoinsTheNonEmptyOnes) {
  EXPECT_EQ(joinAddresses("192.0.2.7", "2001:db8::7"), "192.0.2.7 / 2001:db8::7");
  EXPECT_EQ(joinAddresses("", "2001:db8::7"), "2001:db8::7");
  EXPECT_EQ(joinAddresses("192.0.2.7", ""), "192.0.2.7");
  EXPECT_EQ(joinAddresses("", ""), "");
}

}  // namespace
}  // namespace ombrelyte
