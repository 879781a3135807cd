#include "core/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tls_server.h"

namespace ombrelyte {
namespace {

constexpr const char* kAgent = "DynDnsClient-Linux/test";

using test::Reply;
using test::TlsServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class ResolverTest : public ::testing::Test {
 protected:
  Log log() {
    return Log([this](LogLevel level, const std::string& message) {
      lines.push_back(std::string(level) + " " + message);
    });
  }

  std::vector<std::string> lines;
  TlsServer server;
};

TEST_F(ResolverTest, TakesFirstValidAnswerTrimmedWhateverTheStatus) {
  server.on("/spaced", Reply{.body = " 198.51.100.4\r\n"});
  server.on("/error500", Reply{.status = 500, .body = "203.0.113.7\n"});
  server.on("/never", Reply{.body = "192.0.2.99"});
  HTTPPublicIPResolver first({server.url("/spaced"), server.url("/never")}, {}, log(), kAgent);
  EXPECT_EQ(first.ResolveIPv4(Context::background()), "198.51.100.4");
  HTTPPublicIPResolver status({server.url("/error500")}, {}, log(), kAgent);
  EXPECT_EQ(status.ResolveIPv4(Context::background()), "203.0.113.7");
  EXPECT_THAT(lines, IsEmpty());
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/never");
}

TEST_F(ResolverTest, LogsInvalidAnswersCutTo64BytesAndTriesTheNext) {
  const std::string html70 = "<html><body>" + std::string(44, 'x') + "</body></html>";
  ASSERT_EQ(html70.size(), 70u);
  const std::string exact64(64, 'y');
  const std::string long200 = std::string(200, 'z');
  server.on("/html", Reply{.status = 404, .body = html70});
  server.on("/exact", Reply{.body = exact64});
  server.on("/long", Reply{.body = long200});
  server.on("/v6", Reply{.body = "2001:db8::1"});
  server.on("/forged", Reply{.body = "x\n<3>forged\x1b[2J"});
  server.on("/ok", Reply{.body = "192.0.2.1"});
  HTTPPublicIPResolver resolver({server.url("/html"), server.url("/exact"), server.url("/long"),
                                 server.url("/v6"), server.url("/forged"), server.url("/ok")},
                                {}, log(), kAgent);
  EXPECT_EQ(resolver.ResolveIPv4(Context::background()), "192.0.2.1");
  const std::string pre = "WARN IP-Discovery ";
  const std::string mid = " lieferte keine gültige IPv4-Adresse: ";
  EXPECT_THAT(lines, ElementsAre(pre + server.url("/html") + mid + html70.substr(0, 64) + "…",
                                 pre + server.url("/exact") + mid + exact64,
                                 pre + server.url("/long") + mid + std::string(64, 'z') + "…",
                                 pre + server.url("/v6") + mid + "2001:db8::1",
                                 pre + server.url("/forged") + mid + "x\\n<3>forged\\x1b[2J"));
}

TEST_F(ResolverTest, LogsFailedRequestsAndTriesTheNext) {
  server.on("/slow", Reply{.body = "192.0.2.1", .delay = std::chrono::milliseconds(3000)});
  server.on("/ok", Reply{.body = "192.0.2.2"});
  HTTPPublicIPResolver resolver({server.url("/slow"), server.url("/ok")}, {}, log(), kAgent,
                                std::chrono::milliseconds(300));
  EXPECT_EQ(resolver.ResolveIPv4(Context::background()), "192.0.2.2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("WARN IP-Discovery " + server.url("/slow") +
                                   " fehlgeschlagen: Timeout was reached"));
}

TEST_F(ResolverTest, AsksEachFamilyOverItsOwnConnections) {
  if (!TlsServer::available(TlsServer::Family::IPv6)) GTEST_SKIP() << "no ::1 on this machine";
  TlsServer v6server(TlsServer::Family::IPv6);
  v6server.on("/ip", Reply{.body = "2001:DB8::1\n"});
  server.on("/ip", Reply{.body = "192.0.2.1\n"});
  const std::string v4host = "https://localhost:" + std::to_string(server.port()) + "/ip";
  const std::string v6host = "https://localhost:" + std::to_string(v6server.port()) + "/ip";
  // Each list names the other family's server first: that one must not be reachable.
  HTTPPublicIPResolver resolver({v6host, v4host}, {v4host, v6host}, log(), kAgent);
  EXPECT_EQ(resolver.ResolveIPv4(Context::background()), "192.0.2.1");
  EXPECT_EQ(resolver.ResolveIPv6(Context::background()), "2001:DB8::1");  // exactly as sent
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("WARN IP-Discovery " + v6host + " fehlgeschlagen: "));
  EXPECT_THAT(lines[1], StartsWith("WARN IP-Discovery " + v4host + " fehlgeschlagen: "));
}

TEST_F(ResolverTest, EmptyListAndCancelledContextGiveNoAddress) {
  server.on("/ok", Reply{.body = "192.0.2.1"});
  HTTPPublicIPResolver empty({}, {}, log(), kAgent);
  EXPECT_EQ(empty.ResolveIPv4(Context::background()), "");
  EXPECT_EQ(empty.ResolveIPv6(Context::background()), "");
  EXPECT_THAT(lines, IsEmpty());

  CancelSource source;
  source.cancel();
  HTTPPublicIPResolver resolver({server.url("/ok"), server.url("/ok")}, {}, log(), kAgent);
  EXPECT_EQ(resolver.ResolveIPv4(source.context()), "");
  const std::string line = "WARN IP-Discovery " + server.url("/ok") +
                           " fehlgeschlagen: Operation was aborted by an application callback";
  EXPECT_THAT(lines, ElementsAre(line, line));
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST(TruncateTest, CutsAtByteLimit) {
  EXPECT_EQ(truncate(std::string(64, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(truncate(std::string(65, 'a'), 64), std::string(64, 'a') + "…");
  EXPECT_EQ(truncate("", 64), "");
  // Cut inside the two-byte "ä".
  EXPECT_EQ(truncate(std::string(63, 'a') + "ä", 64), std::string(63, 'a') + "\xc3…");
}

}  // namespace
}  // namespace ombrelyte
