#include "core/update_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/log_recorder.h"
#include "support/tls_server.h"

namespace ombrelyte {
namespace {

using test::kAgent;
using test::Reply;
using test::TlsServer;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kHost = "host.example.org";
constexpr const char* kKey = "ombrel_k3y";

TEST(BuildUrlTest, SortsKeysAndEncodesValues) {
  struct Case {
    const char* ipv4;
    const char* ipv6;
    const char* query;
  };
  const Case cases[] = {
      {"192.0.2.7", "2001:db8::7", "hostname=h.example&myip=192.0.2.7&myipv6=2001%3Adb8%3A%3A7"},
      {"192.0.2.7", "", "hostname=h.example&myip=192.0.2.7"},
      {"", "2001:DB8::7", "hostname=h.example&myipv6=2001%3ADB8%3A%3A7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updateRequestUrl("https://svc.example", "h.example", c.ipv4, c.ipv6),
              std::string("https://svc.example/nic/update?") + c.query);
  }
  EXPECT_EQ(updateRequestUrl("https://s", "a b&c=d/ä~_-.", "1", ""),
            "https://s/nic/update?hostname=a+b%26c%3Dd%2F%C3%A4~_-.&myip=1");
}

class UpdateClientTest : public ::testing::Test {
 protected:
  HttpUpdateClient client(std::chrono::milliseconds timeout = HttpUpdateClient::kTimeout) {
    return HttpUpdateClient(kHost, kKey, rec_.log(), server_.url(""), kAgent, timeout);
  }

  TlsServer server_;
  test::LogRecorder rec_;
};

TEST_F(UpdateClientTest, SendsOneAuthenticatedRequestAndParsesTheAnswer) {
  server_.on("/nic/update", Reply{.status = 500, .body = "good 192.0.2.7\n"});
  auto u = client();
  auto r = u.sendUpdate(Context::background(), "192.0.2.7", "2001:db8::7");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, UpdateCode::kGood);  // the answer wins over the status
  EXPECT_EQ(r->raw, "good 192.0.2.7");
  EXPECT_EQ(r->reportedIp, "192.0.2.7");

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/nic/update?hostname=host.example.org&myip=192.0.2.7&myipv6=2001%3Adb8%3A%3A7");
  EXPECT_EQ(reqs[0].header("authorization"), "Basic aG9zdC5leGFtcGxlLm9yZzpvbWJyZWxfazN5");
  EXPECT_EQ(reqs[0].header("user-agent"), kAgent);
  std::set<std::string> names;
  for (const auto& h : reqs[0].headers) names.insert(h.first);
  EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "authorization"}));
  EXPECT_THAT(rec_.lines, IsEmpty());
}

TEST_F(UpdateClientTest, RefusalWithSuccessStatusAndLongAnswerAreParsedByTheirWords) {
  auto u = client();
  server_.on("/nic/update", Reply{.status = 200, .body = "badauth"});
  auto refused = u.sendUpdate(Context::background(), "192.0.2.7", std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->isFatal());

  server_.on("/nic/update", Reply{.body = "nochg " + std::string(10000, 'x')});
  auto longAnswer = u.sendUpdate(Context::background(), std::nullopt, "2001:db8::7");
  ASSERT_TRUE(longAnswer);
  EXPECT_EQ(longAnswer->code, UpdateCode::kNochg);
  EXPECT_EQ(longAnswer->raw.size(), 4096u);
}

TEST_F(UpdateClientTest, EmptyAnswerFallsBackToTheStatusWithAWarning) {
  struct Case {
    int status;
    std::string body;
    const char* code;
  };
  const Case cases[] = {{401, "", "badauth"},  {403, "", "abuse"},   {400, "", "badparam"},
                        {404, "", "unknown"},  {200, "", "unknown"}, {502, " \t", "911"},
                        {200, "\n", "unknown"}};
  auto u = client();
  for (const Case& c : cases) {
    rec_.lines.clear();
    server_.on("/nic/update", Reply{.status = c.status, .body = c.body});
    auto r = u.sendUpdate(Context::background(), "192.0.2.7", std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(updateCodeName(r->code), c.code) << c.status;
    EXPECT_EQ(r->raw, c.body) << c.status;
    EXPECT_EQ(r->reportedIp, std::nullopt);
    EXPECT_THAT(rec_.lines, ElementsAre("WARN Leerer Body bei HTTP " + std::to_string(c.status) +
                                        " von host.example.org — Status-Code als Fallback."));
  }
}

TEST_F(UpdateClientTest, FailuresAreErrorsWithoutResponse) {
  auto noAddress = client().sendUpdate(Context::background(), std::nullopt, std::nullopt);
  ASSERT_FALSE(noAddress);
  EXPECT_EQ(noAddress.error().message, "SendUpdate braucht mindestens eine Adresse");
  EXPECT_THAT(server_.requests(), IsEmpty());

  server_.on("/nic/update", Reply{.body = "good", .delay = std::chrono::milliseconds(3000)});
  auto late = client(std::chrono::milliseconds(300))
                  .sendUpdate(Context::background(), "192.0.2.7", std::nullopt);
  ASSERT_FALSE(late);
  // A slow machine (an emulated one) may still be in the handshake when the time runs out.
  EXPECT_THAT(late.error().message, ContainsRegex("(Operation|Connection) timed out after "));
  EXPECT_THAT(rec_.lines, IsEmpty());
}

TEST_F(UpdateClientTest, KeyNeverFollowsARedirectToPlainHTTP) {
  server_.redirect("/nic/update", "http://127.0.0.1:" + std::to_string(server_.port()) + "/plain");
  auto r = client().sendUpdate(Context::background(), "192.0.2.7", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("not supported or disabled in libcurl"));
  EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr(kKey)));
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace ombrelyte
