/*
 * Runs HttpAddressDiscovery against a local TLS server and checks which address it returns and
 * which warnings it logs. Each test registers replies on server_, passes the URLs in the order
 * they are to be tried, and compares the result with the lines in rec_. A source that fails or
 * gives no valid address costs one warning and the next is asked; the first valid answer ends the
 * search.
 */
#include "core/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_recorder.h"
#include "support/tls_server.h"

namespace ombrelyte {
namespace {

using test::kAgent;
using test::Reply;
using test::TlsServer;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class DiscoveryTest : public ::testing::Test {
 protected:
  test::LogRecorder rec_;
  TlsServer server_;
};

TEST_F(DiscoveryTest, TakesFirstValidAnswerTrimmedWhateverTheStatus) {
  server_.on("/spaced", Reply{.body = " 198.51.100.4\r\n"});
  server_.on("/error500", Reply{.status = 500, .body = "203.0.113.7\n"});
  server_.on("/never", Reply{.body = "192.0.2.99"});
  // The first list is for IPv4, the second for IPv6. The second URL must stay unasked because the
  // first one already gives a valid address.
  HttpAddressDiscovery first({server_.url("/spaced"), server_.url("/never")}, {}, rec_.log(),
                             kAgent);
  EXPECT_EQ(first.discoverIpv4(Context::background()), "198.51.100.4");
  // Only the body counts: a valid address is taken even with status 500, and no warning is logged.
  HttpAddressDiscovery status({server_.url("/error500")}, {}, rec_.log(), kAgent);
  EXPECT_EQ(status.discoverIpv4(Context::background()), "203.0.113.7");
  EXPECT_THAT(rec_.lines, IsEmpty());
  for (const auto& r : server_.requests()) EXPECT_NE(r.target, "/never");
}

TEST_F(DiscoveryTest, LogsInvalidAnswersCutTo64BytesAndTriesTheNext) {
  // 12 + 44 + 14 = 70 bytes, six more than the log shows, so the cut falls inside the closing
  // tags.
  const std::string html70 = "<html><body>" + std::string(44, 'x') + "</body></html>";
  ASSERT_EQ(html70.size(), 70u);
  // Exactly at the limit: logged whole and without the ellipsis that marks a cut.
  const std::string exact64(64, 'y');
  const std::string long200 = std::string(200, 'z');
  server_.on("/html", Reply{.status = 404, .body = html70});
  server_.on("/exact", Reply{.body = exact64});
  server_.on("/long", Reply{.body = long200});
  // A valid address of the wrong family is no answer to an IPv4 query.
  server_.on("/v6", Reply{.body = "2001:db8::1"});
  // The line break and the escape byte must come out as visible text, so that an answer cannot
  // start a log line of its own or control a terminal.
  server_.on("/forged", Reply{.body = "x\n<3>forged\x1b[2J"});
  server_.on("/ok", Reply{.body = "192.0.2.1"});
  HttpAddressDiscovery discovery({server_.url("/html"), server_.url("/exact"), server_.url("/long"),
                                  server_.url("/v6"), server_.url("/forged"), server_.url("/ok")},
                                 {}, rec_.log(), kAgent);
  EXPECT_EQ(discovery.discoverIpv4(Context::background()), "192.0.2.1");
  const std::string pre = "WARN IP-Discovery ";
  const std::string mid = " lieferte keine gültige IPv4-Adresse: ";
  EXPECT_THAT(rec_.lines,
              ElementsAre(pre + server_.url("/html") + mid + html70.substr(0, 64) + "…",
                          pre + server_.url("/exact") + mid + exact64,
                          pre + server_.url("/long") + mid + std::string(64, 'z') + "…",
                          pre + server_.url("/v6") + mid + "2001:db8::1",
                          pre + server_.url("/forged") + mid + "x\\n<3>forged\\x1b[2J"));
}

TEST_F(DiscoveryTest, LogsFailedRequestsAndTriesTheNext) {
  // The reply takes ten times as long as the 300 ms allowed below, so the request runs out of time
  // and the second URL supplies the address.
  server_.on("/slow", Reply{.body = "192.0.2.1", .delay = std::chrono::milliseconds(3000)});
  server_.on("/ok", Reply{.body = "192.0.2.2"});
  HttpAddressDiscovery discovery({server_.url("/slow"), server_.url("/ok")}, {}, rec_.log(), kAgent,
                                 std::chrono::milliseconds(300));
  EXPECT_EQ(discovery.discoverIpv4(Context::background()), "192.0.2.2");
  ASSERT_EQ(rec_.lines.size(), 1u);
  EXPECT_THAT(rec_.lines[0],
              StartsWith("WARN IP-Discovery " + server_.url("/slow") + " fehlgeschlagen: "));
  // A slow machine (an emulated one) may still be in the handshake when the time runs out.
  EXPECT_THAT(rec_.lines[0],
              ContainsRegex("fehlgeschlagen: (Operation|Connection) timed out after "));
}

TEST_F(DiscoveryTest, AsksEachFamilyOverItsOwnConnections) {
  // Without an IPv6 loopback address the second server cannot run, so the test is skipped, not
  // failed.
  if (!TlsServer::available(TlsServer::Family::kIpv6)) GTEST_SKIP() << "no ::1 on this machine";
  TlsServer v6server(TlsServer::Family::kIpv6);
  v6server.on("/ip", Reply{.body = "2001:DB8::1\n"});
  server_.on("/ip", Reply{.body = "192.0.2.1\n"});
  // Both URLs name localhost and differ only in the port, so the family used for the connection
  // decides which of them can be reached.
  const std::string v4host = "https://localhost:" + std::to_string(server_.port()) + "/ip";
  const std::string v6host = "https://localhost:" + std::to_string(v6server.port()) + "/ip";
  // Each list names the other family's server first: that one must not be reachable.
  HttpAddressDiscovery discovery({v6host, v4host}, {v4host, v6host}, rec_.log(), kAgent);
  EXPECT_EQ(discovery.discoverIpv4(Context::background()), "192.0.2.1");
  EXPECT_EQ(discovery.discoverIpv6(Context::background()), "2001:DB8::1");  // exactly as sent
  // One warning per query, each for the other family's server, which is listed first and must
  // fail.
  ASSERT_EQ(rec_.lines.size(), 2u);
  EXPECT_THAT(rec_.lines[0], StartsWith("WARN IP-Discovery " + v6host + " fehlgeschlagen: "));
  EXPECT_THAT(rec_.lines[1], StartsWith("WARN IP-Discovery " + v4host + " fehlgeschlagen: "));
}

TEST_F(DiscoveryTest, EmptyListAndCancelledContextGiveNoAddress) {
  server_.on("/ok", Reply{.body = "192.0.2.1"});
  HttpAddressDiscovery empty({}, {}, rec_.log(), kAgent);
  EXPECT_EQ(empty.discoverIpv4(Context::background()), std::nullopt);
  EXPECT_EQ(empty.discoverIpv6(Context::background()), std::nullopt);
  EXPECT_THAT(rec_.lines, IsEmpty());

  CancelSource source;
  // Cancelled before the query starts, so each request is aborted before it reaches the server.
  source.cancel();
  // The same URL twice shows that every entry is still tried and logged after the cancel: two
  // equal lines, but no request at the server.
  HttpAddressDiscovery discovery({server_.url("/ok"), server_.url("/ok")}, {}, rec_.log(), kAgent);
  EXPECT_EQ(discovery.discoverIpv4(source.context()), std::nullopt);
  const std::string line = "WARN IP-Discovery " + server_.url("/ok") +
                           " fehlgeschlagen: Operation was aborted by an application callback";
  EXPECT_THAT(rec_.lines, ElementsAre(line, line));
  EXPECT_THAT(server_.requests(), IsEmpty());
}

}  // namespace
}  // namespace ombrelyte
