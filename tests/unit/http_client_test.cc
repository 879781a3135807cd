#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace ombrelyte::net {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::TempDir;
using test::TestPki;
using test::TlsServer;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Context bg() { return Context::background(); }

std::string withHost(const TlsServer& server, const std::string& host, const std::string& path) {
  return "https://" + host + ":" + std::to_string(server.port()) + path;
}

TEST(HttpClientTest, ReturnsStatusReasonAndBodyOfAnyStatus) {
  TlsServer server;
  struct Case {
    int status;
    const char* reason;
  };
  for (const Case& c : {Case{200, "OK"}, Case{404, "Not Found"}, Case{418, "I'm a teapot"},
                        Case{503, "Service Unavailable"}}) {
    server.on("/x", Reply{.status = c.status, .body = "answer"});
    HttpClient client({});
    auto res = client.get(bg(), {.url = server.url("/x"), .maxBodyBytes = 100});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(res->body, "answer");
    EXPECT_FALSE(res->truncated);
  }
}

TEST(HttpClientTest, BodyLimitStopsReadingWithoutError) {
  TlsServer server;
  const std::string ten = "0123456789";
  server.on("/fixed", Reply{.body = ten});
  server.on("/chunked", Reply{.body = ten, .chunked = true});
  server.on("/endless", Reply{.body = ten, .endless = true});
  struct Case {
    const char* path;
    std::size_t limit;
    std::string body;
    bool truncated;
  };
  for (const Case& c : {Case{"/fixed", 4, "0123", true}, Case{"/fixed", 10, ten, false},
                        Case{"/fixed", 0, "", true}, Case{"/chunked", 4, "0123", true},
                        Case{"/chunked", 64, ten, false},
                        Case{"/endless", 25, "0123456789012345678901234", true}}) {
    HttpClient client({});
    auto res = client.get(bg(), {.url = server.url(c.path), .maxBodyBytes = c.limit});
    ASSERT_TRUE(res) << c.path << " " << res.error().message;
    EXPECT_EQ(res->body, c.body) << c.path << " limit " << c.limit;
    EXPECT_EQ(res->truncated, c.truncated) << c.path << " limit " << c.limit;
  }
}

TEST(HttpClientTest, DownloadStreamsBodyToSinkAndStopsOnSinkError) {
  TlsServer server;
  const std::string body(300000, 'x');
  server.on("/pkg", Reply{.body = body});
  HttpClient client({});

  std::string got;
  auto res = client.download(bg(), {.url = server.url("/pkg"), .maxBodyBytes = body.size()},
                             [&](std::string_view chunk) -> Status {
                               got.append(chunk);
                               return {};
                             });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(got, body);
  EXPECT_TRUE(res->body.empty());
  EXPECT_FALSE(res->truncated);

  auto failed = client.download(bg(), {.url = server.url("/pkg"), .maxBodyBytes = body.size()},
                                [](std::string_view) -> Status { return fail("Platte voll"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Platte voll");
}

TEST(HttpClientTest, TimeOutCoversTheWholeRedirectChain) {
  TlsServer server;
  using std::chrono::milliseconds;
  server.on("/slow", Reply{.delay = milliseconds(5000)});
  server.on("/a",
            Reply{.status = 302, .headers = {{"Location", "/b"}}, .delay = milliseconds(300)});
  server.on("/b",
            Reply{.status = 302, .headers = {{"Location", "/c"}}, .delay = milliseconds(300)});
  server.on("/c", Reply{.body = "late", .delay = milliseconds(300)});
  HttpClient client({.timeout = milliseconds(700)});

  // libcurl's detail alone: its code's text ("Timeout was reached") would say the same again.
  auto slow = client.get(bg(), {.url = server.url("/slow"), .maxBodyBytes = 10});
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message, StartsWith("Operation timed out after "));
  EXPECT_THAT(slow.error().message, Not(HasSubstr("Timeout was reached")));

  // Each hop alone fits in the time-out; the chain does not.
  auto chain = client.get(bg(), {.url = server.url("/a"), .maxBodyBytes = 10});
  ASSERT_FALSE(chain);
  EXPECT_THAT(chain.error().message,
              AnyOf(StartsWith("Operation timed out after "), Eq("Timeout was reached")));
}

TEST(HttpClientTest, SendsUserAgentAndNoHeaderOfItsOwnBeyondIt) {
  TlsServer server;
  server.on("/x", Reply{.body = "ok"});
  HttpClient client({.userAgent = "DynDnsClient-Linux/9.8.7"});
  ASSERT_TRUE(client.get(bg(), {.url = server.url("/x"), .maxBodyBytes = 10}));
  ASSERT_TRUE(client.get(bg(), {.url = server.url("/x"),
                                .auth = BasicAuth{"host.example", "ombrel_secret"},
                                .maxBodyBytes = 10}));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto names = [](const RecordedRequest& r) {
    std::set<std::string> s;
    for (const auto& h : r.headers) s.insert(h.first);
    return s;
  };
  EXPECT_EQ(names(reqs[0]), (std::set<std::string>{"host", "user-agent"}));
  EXPECT_EQ(names(reqs[1]), (std::set<std::string>{"host", "user-agent", "authorization"}));
  EXPECT_EQ(reqs[0].header("user-agent"), "DynDnsClient-Linux/9.8.7");
  // base64("host.example:ombrel_secret")
  EXPECT_EQ(reqs[1].header("authorization"), "Basic aG9zdC5leGFtcGxlOm9tYnJlbF9zZWNyZXQ=");
}

// The TCP state of this process's connection from the given local port on 127.0.0.1, as
// /proc/net/tcp shows it ("01" established, …), or "" once the socket is gone.
std::string clientSocketState(int localPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", localPort);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(wanted)) return state;
  }
  return "";
}

TEST(HttpClientTest, ConnectionsEndWithTheRequestUnlessKept) {
  TlsServer server;
  server.on("/x", Reply{.body = "x"});
  server.redirect("/hop", "/x");
  for (const bool keep : {false, true}) {
    HttpClient client({.keepConnections = keep});
    const auto before = server.requests().size();
    ASSERT_TRUE(client.get(bg(), {.url = server.url("/hop"), .maxBodyBytes = 10}));
    const auto first = server.requests().back();
    EXPECT_EQ(clientSocketState(first.remotePort) == "01", keep) << "keep " << keep;
    ASSERT_TRUE(client.get(bg(), {.url = server.url("/x"), .maxBodyBytes = 10}));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 3);
    // A redirect within one request reuses the request's own connection either way.
    EXPECT_EQ(reqs[before].remotePort, reqs[before + 1].remotePort);
    EXPECT_EQ(reqs[before + 2].remotePort == first.remotePort, keep) << "keep " << keep;
  }
}

TEST(HttpClientTest, LaterHandshakesResumeTheSessionOfTheSameHostNameOnly) {
  TlsServer server;
  server.on("/x", Reply{.body = "x"});
  HttpClient client({});
  struct Step {
    std::string host;
    bool resumed;
  };
  // The certificate holds both names; a session made for one is still not offered to the
  // other.
  const std::vector<Step> steps = {
      {"localhost", false}, {"localhost", true}, {"127.0.0.1", false},
      {"127.0.0.1", true},  {"localhost", true}, {"sub.localhost", false},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(client.get(bg(), {.url = withHost(server, step.host, "/x"), .maxBodyBytes = 10}));
    EXPECT_EQ(server.requests().back().resumed, step.resumed) << step.host;
  }
  // Another client keeps sessions of its own.
  HttpClient other({});
  ASSERT_TRUE(other.get(bg(), {.url = withHost(server, "localhost", "/x"), .maxBodyBytes = 10}));
  EXPECT_FALSE(server.requests().back().resumed);
}

TEST(HttpClientTest, CarriesBasicAuthOnRedirectOnlyToSameHostOrSubdomain) {
  TlsServer server;
  server.on("/end", Reply{.body = "done"});
  struct Case {
    std::string from;
    std::string to;
    bool carried;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},         {"localhost", "localhost", true},
      {"localhost", "sub.localhost", true},     {"localhost", "LocalHost", true},
      {"sub.localhost", "SUB.localhost", true}, {"sub.localhost", "localhost", false},
      {"127.0.0.1", "localhost", false},        {"localhost", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    server.redirect("/start", withHost(server, c.to, "/end"));
    HttpClient client({});
    auto res = client.get(bg(), {.url = withHost(server, c.from, "/start"),
                                 .auth = BasicAuth{"u", "p"},
                                 .maxBodyBytes = 10});
    ASSERT_TRUE(res) << c.from << " -> " << c.to << ": " << res.error().message;
    EXPECT_EQ(res->body, "done");
    const auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_TRUE(reqs[reqs.size() - 2].hasHeader("authorization"));
    EXPECT_EQ(reqs.back().hasHeader("authorization"), c.carried) << c.from << " -> " << c.to;
  }
}

TEST(HttpClientTest, FollowsAtMostTenRedirects) {
  TlsServer server;
  for (int i = 0; i < 11; ++i) {
    server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1), i % 2 ? 301 : 308);
  }
  server.on("/r11", Reply{.body = "end"});
  HttpClient client({});

  auto ten = client.get(bg(), {.url = server.url("/r1"), .maxBodyBytes = 10});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end");

  auto eleven = client.get(bg(), {.url = server.url("/r0"), .maxBodyBytes = 10});
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error().message, HasSubstr("Maximum (10) redirects followed"));
}

TEST(HttpClientTest, RefusesRedirectsToOtherSchemes) {
  TlsServer server;
  server.redirect("/ftp", "ftp://127.0.0.1/file");
  server.redirect("/http", "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  server.on("/x", Reply{.body = "x"});

  HttpClient plain({});
  auto ftp = plain.get(bg(), {.url = server.url("/ftp"), .maxBodyBytes = 10});
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error().message, HasSubstr("not supported or disabled in libcurl"));

  HttpClient httpsOnly({.httpsRedirectsOnly = true});
  auto http = httpsOnly.get(bg(), {.url = server.url("/http"), .maxBodyBytes = 10});
  ASSERT_FALSE(http);
  EXPECT_THAT(http.error().message, HasSubstr("not supported or disabled in libcurl"));
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/x");
}

TEST(HttpClientTest, FamilyBoundClientReachesOnlyItsFamily) {
  if (!TlsServer::available(TlsServer::Family::kIpv6)) GTEST_SKIP() << "no ::1 on this machine";
  TlsServer v4(TlsServer::Family::kIpv4);
  TlsServer v6(TlsServer::Family::kIpv6);
  v4.on("/x", Reply{.body = "v4"});
  v6.on("/x", Reply{.body = "v6"});
  HttpClient only4({.family = AddressFamily::kIpv4});
  HttpClient only6({.family = AddressFamily::kIpv6});

  // "localhost" has addresses of both families; only the client's own family may be used.
  auto four = only4.get(bg(), {.url = withHost(v4, "localhost", "/x"), .maxBodyBytes = 10});
  ASSERT_TRUE(four) << four.error().message;
  EXPECT_EQ(four->body, "v4");
  EXPECT_FALSE(only4.get(bg(), {.url = withHost(v6, "localhost", "/x"), .maxBodyBytes = 10}));
  EXPECT_FALSE(only4.get(bg(), {.url = v6.url("/x"), .maxBodyBytes = 10}));

  auto six = only6.get(bg(), {.url = withHost(v6, "localhost", "/x"), .maxBodyBytes = 10});
  ASSERT_TRUE(six) << six.error().message;
  EXPECT_EQ(six->body, "v6");
  EXPECT_FALSE(only6.get(bg(), {.url = withHost(v4, "localhost", "/x"), .maxBodyBytes = 10}));
  EXPECT_FALSE(only6.get(bg(), {.url = v4.url("/x"), .maxBodyBytes = 10}));
}

// Whether the kernel heeded the preference shows only where a machine has privacy addresses
// (the privacy-address suite's router lab); here: asking for it breaks no connection.
TEST(HttpClientTest, AClientThatPrefersTheStableSourceReachesBothFamilies) {
  if (!TlsServer::available(TlsServer::Family::kIpv6)) GTEST_SKIP() << "no ::1 on this machine";
  TlsServer v4(TlsServer::Family::kIpv4);
  TlsServer v6(TlsServer::Family::kIpv6);
  v4.on("/x", Reply{.body = "v4"});
  v6.on("/x", Reply{.body = "v6"});
  HttpClient client({.preferStableSource = true});
  for (const TlsServer* server : {&v4, &v6}) {
    auto res = client.get(bg(), {.url = server->url("/x"), .maxBodyBytes = 10});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, server == &v4 ? "v4" : "v6");
  }
}

TEST(HttpClientTest, CancellationAbortsHangingRequest) {
  TlsServer server;
  server.on("/hang", Reply{.hang = true});
  HttpClient client({.timeout = std::chrono::seconds(60)});
  CancelSource source;
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::yield();
    source.cancel();
  });
  auto res = client.get(source.context(), {.url = server.url("/hang"), .maxBodyBytes = 10});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Operation was aborted by an application callback");

  // An already cancelled context sends nothing.
  const auto before = server.requests().size();
  EXPECT_FALSE(client.get(source.context(), {.url = server.url("/hang"), .maxBodyBytes = 10}));
  EXPECT_EQ(server.requests().size(), before);
}

TEST(HttpClientTest, UntrustedCertificateFails) {
  TlsServer server(TlsServer::Family::kIpv4, TlsServer::Certificate::kUntrusted);
  server.on("/x", Reply{.body = "x"});
  HttpClient client({});
  auto res = client.get(bg(), {.url = server.url("/x"), .maxBodyBytes = 10});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message, HasSubstr("certificate"));
  EXPECT_TRUE(server.requests().empty());
}

// Trust stores as the system keeps them, built from the test CAs: a hashed directory (the CA
// under its subject hash, as `openssl rehash` names it), a directory of the same PEM file
// under its plain name, and the environment switched between them.
class TrustStoreTest : public ::testing::Test {
 protected:
  TrustStoreTest() {
    trusted_.on("/x", Reply{.body = "x"});
    foreign_.on("/x", Reply{.body = "x"});
    const auto& pki = TestPki::trusted();
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(pki.caCert.get()));
    std::filesystem::create_directory(hashedDir());
    std::filesystem::copy_file(pki.caFile, hashedDir() + "/" + hashed);
    std::filesystem::create_directory(looseDir());
    std::filesystem::copy_file(pki.caFile, looseDir() + "/test-ca.pem");
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  ~TrustStoreTest() override { test::trustTestCa(); }

  std::string hashedDir() const { return dir_.file("hashed"); }
  std::string looseDir() const { return dir_.file("loose"); }

  // Whether a client with these candidates gets an answer from `server`.
  static bool reaches(const TlsServer& server, std::vector<std::string> candidates) {
    HttpClient client({.caDirCandidates = std::move(candidates)});
    return client.get(bg(), {.url = server.url("/x"), .maxBodyBytes = 10}).has_value();
  }

  TempDir dir_;
  TlsServer trusted_;
  TlsServer foreign_{TlsServer::Family::kIpv4, TlsServer::Certificate::kUntrusted};
};

TEST_F(TrustStoreTest, FirstHashedDirectoryIsTheSystemStore) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    bool trustsTestCa;
  };
  // Without a hashed candidate libcurl's built-in store applies, which knows no test CA.
  const Case cases[] = {
      {"hashed directory", {hashedDir()}, true},
      {"after a missing and a loose one", {dir_.file("absent"), looseDir(), hashedDir()}, true},
      {"loose PEM files only", {looseDir()}, false},
      {"no candidates", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reaches(trusted_, c.candidates), c.trustsTestCa);
    EXPECT_FALSE(reaches(foreign_, c.candidates));
  }
}

TEST_F(TrustStoreTest, SslCertFileAndDirReplaceTheSystemStore) {
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    bool trustsTestCa;
    bool trustsForeignCa;
  };
  const Case cases[] = {
      {"file of the other CA", "SSL_CERT_FILE", TestPki::untrusted().caFile, false, true},
      {"file of the test CA", "SSL_CERT_FILE", TestPki::trusted().caFile, true, false},
      {"empty directory", "SSL_CERT_DIR", dir_.path(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv(c.variable, c.value.c_str(), 1);
    EXPECT_EQ(reaches(trusted_, {hashedDir()}), c.trustsTestCa);
    EXPECT_EQ(reaches(foreign_, {hashedDir()}), c.trustsForeignCa);
    unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace ombrelyte::net
