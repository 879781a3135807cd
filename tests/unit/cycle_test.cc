/*
 * Runs UpdateCycle once per table row and compares what it leaves behind: the families looked up,
 * the requests sent, the result, the log lines and the address cache on disk. Fakes with scripted
 * answers take the place of address discovery and the update service, and a fake clock supplies
 * the time. Each row's inputs go into those fakes and a temporary ipstate.json, pass through a
 * single run(), and are then read back from the same fakes and file. A separate test at the end
 * checks the message for each answer word without running a cycle.
 */
#include "core/cycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using test::TempDir;

// Returns preset addresses and notes each lookup in order, so a family that was skipped can be
// told from one that was looked up and not found. In only_ipv6_enabled both addresses are preset,
// yet just "IPv6" may appear in asked.
struct FakeDiscovery : AddressDiscovery {
  std::optional<std::string> ipv4, ipv6;
  std::vector<std::string> asked;
  std::optional<std::string> discoverIpv4(const Context&) override {
    // Noted whether or not there is an address to return: nothing_found expects both names here
    // although both lookups come back empty.
    asked.push_back("IPv4");
    return ipv4;
  }
  std::optional<std::string> discoverIpv6(const Context&) override {
    asked.push_back("IPv6");
    return ipv6;
  }
};

struct FakeUpdateClient : UpdateClient {
  // Starts as a failure, so a request sent without a scripted reply cannot pass for a success.
  Result<UpdateResponse> answer = fail("no answer scripted");
  // "" for a family sent without an address.
  std::vector<std::pair<std::string, std::string>> sent;
  // Gives the same answer on every call and records the call even when that answer is a failure,
  // as request_failed relies on.
  Result<UpdateResponse> sendUpdate(const Context&, const std::optional<std::string>& ipv4,
                                    const std::optional<std::string>& ipv6) override {
    sent.emplace_back(ipv4.value_or(""), ipv6.value_or(""));
    return answer;
  }
};

// A service answer as the parser makes it, with Raw set as given.
UpdateResponse answer(std::string_view word, std::string raw) {
  // The word alone decides the code; raw changes just the text kept beside it. With "abuse" and an
  // empty raw, the message is still the one for abuse, while the log line ends in "abgewiesen: ."
  // with nothing between.
  UpdateResponse r = parseUpdateResponse(word);
  r.raw = std::move(raw);
  return r;
}
UpdateResponse answer(std::string_view text) { return answer(text, std::string(text)); }

// One row: inputs down to reply, expectations after it. Rows use designated initializers, which
// must follow the declaration order, so moving a field here breaks rows that name it. An
// expectation left out is still checked against its default: no log means that no line may be
// written.
struct Case {
  std::string name{};
  bool enable4 = true, enable6 = false;
  std::string found4{}, found6{};
  std::string cacheBefore{};  // ipstate.json before the cycle; empty: no file
  bool force = false;
  // Rows that expect no request leave this alone.
  Result<UpdateResponse> reply = fail("unused");
  // Expected:
  std::vector<std::string> asked{};
  // One {ipv4, ipv6} pair per request; left empty, it demands that nothing is sent.
  std::vector<std::pair<std::string, std::string>> sent{};
  std::string outcome{};
  std::string message{};
  // True whenever the service answered, even with a refusal such as badauth; request_failed leaves
  // it false because no answer came.
  bool hasResponse = false;
  std::vector<std::string> log{};
  // Compared as exact text, so key order counts: forced_nochg_records_again starts with ipv6 first
  // and expects the file rewritten with ipv4 first.
  std::string cacheAfter{};  // ipstate.json after the cycle; empty: no file
};

class UpdateCycleTest : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateCycleTest, RunsOneCycle) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("ipstate.json");
  // Without a preset cache the path stays absent, which is how a first run looks.
  if (!c.cacheBefore.empty()) test::writeRaw(path, c.cacheBefore);

  auto discovery = std::make_unique<FakeDiscovery>();
  // Set only when the row names an address; otherwise the optional stays empty and means "not
  // found", not an address of "".
  if (!c.found4.empty()) discovery->ipv4 = c.found4;
  if (!c.found6.empty()) discovery->ipv6 = c.found6;
  // Taken before the move below, which empties the unique_ptr but leaves the object where it is.
  // The cycle owns it from then on, so the checks must run while the cycle is alive.
  const FakeDiscovery& asked = *discovery;
  auto client = std::make_unique<FakeUpdateClient>();
  client->answer = c.reply;
  const FakeUpdateClient& sent = *client;
  Config config = defaultConfig();
  config.enableIpv4 = c.enable4;
  config.enableIpv6 = c.enable6;
  test::LogRecorder log;

  const auto clock = std::make_shared<test::FakeClock>();
  UpdateCycle cycle({.discovery = std::move(discovery),
                     .client = std::move(client),
                     .cacheFile = path,
                     .clock = clock},
                    config, log.log());
  const CycleResult result = cycle.run(Context::background(), c.force);

  EXPECT_EQ(asked.asked, c.asked);
  EXPECT_EQ(sent.sent, c.sent);
  EXPECT_EQ(cycleOutcomeName(result.outcome), c.outcome);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.response.has_value(), c.hasResponse);
  // Both ways to "unchanged" count as healthy: nothing sent because the cache matched, and a nochg
  // from the service. Having no public address does not, nor does either kind of error.
  EXPECT_EQ(result.isHealthy(), c.outcome == "updated" || c.outcome == "unchanged");
  // The clock is read again after the run, so this needs it to show the same time as during the
  // cycle.
  EXPECT_TRUE(result.at.sameInstant(clock->nowLocal()));
  EXPECT_EQ(result.at.offsetSeconds, clock->nowLocal().offsetSeconds);
  EXPECT_EQ(log.lines, c.log);
  EXPECT_EQ(test::readFile(path).value_or(""), c.cacheAfter);
  // What the result hands back is what the cache now holds.
  EXPECT_EQ(result.pushed, AddressCache(path).addresses());
}

const std::string kV4 = "192.0.2.7";
const std::string kV6 = "2001:db8::7";
// The exact text the cache is expected to hold. It also serves as the starting cache in
// same_addresses_send_nothing, where the discovered 2001:DB8::7 matches the stored 2001:db8::7
// despite the case, and the file keeps its lower-case form.
const std::string kBoth = R"({"ipv4":"192.0.2.7","ipv6":"2001:db8::7"})";

INSTANTIATE_TEST_SUITE_P(
    , UpdateCycleTest,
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

// The last pair covers the general text: 911 is a transient error in a cycle, so it has no refusal
// message of its own and gets the fallback.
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
    // Goes through the parser, so a word mapped to the wrong code fails here too; the word is
    // printed because the loop carries on after a mismatch.
    EXPECT_EQ(fatalMessage(parseUpdateResponse(word).code), message) << word;
  }
}

}  // namespace
}  // namespace ombrelyte
