#include "selfupdate/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log_recorder.h"
#include "support/tls_server.h"

namespace ombrelyte::selfupdate {
namespace {

using test::kAgent;
using test::Reply;
using test::TlsServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kManifest =
    R"({"version":"0.11.0","url":"https://example.test/p.deb","sha256":"AB:CD",)"
    R"("mandatory":true,"notes":"Fehlerbehebungen"})";

using test::LogRecorder;

TEST(ManifestSourceTest, ReturnsTheCompleteManifestAsPublished) {
  TlsServer server;
  server.on("/m.json", Reply{.body = kManifest});
  LogRecorder rec;
  ManifestSource source(server.url("/m.json"), rec.log(), kAgent);

  const auto manifest = source.latest(Context::background());

  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->version, "0.11.0");
  EXPECT_EQ(manifest->url, "https://example.test/p.deb");
  EXPECT_EQ(manifest->sha256, "AB:CD");
  EXPECT_TRUE(manifest->mandatory);
  EXPECT_EQ(manifest->notes, "Fehlerbehebungen");
  EXPECT_THAT(rec.lines, IsEmpty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), kAgent);
  EXPECT_FALSE(requests[0].hasHeader("authorization"));
}

TEST(ManifestSourceTest, DecodesKeysRegardlessOfCaseAndKeepsTextsUntrimmed) {
  TlsServer server;
  server.on("/m.json",
            Reply{.body = R"({"VERSION":" 0.11.0 ","Url":"https://x.test/a","sha256":"ff",)"
                          R"("notes":null,"extra":[1,2],"version ":"ignored"} )"});
  LogRecorder rec;
  const auto manifest =
      ManifestSource(server.url("/m.json"), rec.log(), kAgent).latest(Context::background());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->version, " 0.11.0 ");
  EXPECT_EQ(manifest->url, "https://x.test/a");
  EXPECT_FALSE(manifest->mandatory);
  EXPECT_EQ(manifest->notes, "");
}

TEST(ManifestSourceTest, EachFailureGivesNoManifestAndOneWarnLine) {
  TlsServer server;
  const std::string url = server.url("/m.json");
  // An object that would be complete but ends just past the read limit.
  const std::string longManifest =
      R"({"version":"1.0","url":"https://x.test/a","sha256":"ab","notes":")" +
      std::string(ManifestSource::kMaxManifestBytes, 'n') + "\"}";
  struct Case {
    const char* name;
    Reply reply;
    std::string warn;
  };
  const std::string invalid = "WARN Update-Manifest ist kein gültiges JSON: " + url + " (";
  const std::string incomplete = "WARN Update-Manifest unvollständig oder leer: " + url;
  const Case cases[] = {
      {"not_found", Reply{.status = 404, .body = kManifest},
       "WARN Update-Manifest lieferte HTTP 404: " + url},
      {"server_error", Reply{.status = 500}, "WARN Update-Manifest lieferte HTTP 500: " + url},
      {"malformed", Reply{.body = "{\"version\":"}, invalid},
      {"empty_body", Reply{.body = ""}, invalid},
      {"trailing_text", Reply{.body = std::string(kManifest) + " x"}, invalid},
      {"array", Reply{.body = "[]"}, invalid},
      {"wrong_type",
       Reply{.body = R"({"version":"1.0","url":"https://a","sha256":"ab","mandatory":"ja"})"},
       invalid},
      {"number_beyond_double_in_other_key",
       Reply{.body = R"({"version":"0.10.1","url":"https://a","sha256":"ab","x":1e400})"}, invalid},
      {"number_beyond_double_alone", Reply{.body = "[-1e309]"}, invalid},
      {"number_beyond_double_as_version", Reply{.body = R"({"version":1e999999})"}, invalid},
      {"cut_at_limit", Reply{.body = longManifest}, invalid},
      {"cut_at_limit_chunked", Reply{.body = longManifest, .chunked = true}, invalid},
      {"empty_object", Reply{.body = "{}"}, incomplete},
      {"null", Reply{.body = "null"}, incomplete},
      {"blank_version", Reply{.body = R"({"version":" \t","url":"https://a","sha256":"ab"})"},
       incomplete},
      {"missing_digest", Reply{.body = R"({"version":"1.0","url":"https://a"})"}, incomplete},
  };
  for (const auto& c : cases) {
    server.on("/m.json", c.reply);
    LogRecorder rec;
    const auto manifest = ManifestSource(url, rec.log(), kAgent).latest(Context::background());
    EXPECT_FALSE(manifest.has_value()) << c.name;
    ASSERT_EQ(rec.lines.size(), 1u) << c.name;
    EXPECT_THAT(rec.lines[0], StartsWith(c.warn)) << c.name;
    if (c.warn.ends_with("(")) {
      EXPECT_TRUE(rec.lines[0].ends_with(")")) << c.name;
    }
  }
}

TEST(ManifestSourceTest, ManifestOfExactlyTheLimitIsRead) {
  TlsServer server;
  std::string body = kManifest;
  body += std::string(ManifestSource::kMaxManifestBytes - body.size(), ' ');
  server.on("/m.json", Reply{.body = body});
  LogRecorder rec;
  EXPECT_TRUE(
      ManifestSource(server.url("/m.json"), rec.log(), kAgent).latest(Context::background()));
  EXPECT_THAT(rec.lines, IsEmpty());
}

TEST(ManifestSourceTest, RedirectsAreFollowedOnlyToHttps) {
  TlsServer server;
  server.on("/real.json", Reply{.body = kManifest});
  server.redirect("/to-https.json", server.url("/real.json"));
  server.redirect("/to-http.json",
                  "http://127.0.0.1:" + std::to_string(server.port()) + "/real.json");
  LogRecorder rec;

  EXPECT_TRUE(ManifestSource(server.url("/to-https.json"), rec.log(), kAgent)
                  .latest(Context::background()));
  EXPECT_FALSE(
      ManifestSource(server.url("/to-http.json"), rec.log(), kAgent).latest(Context::background()));

  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_THAT(rec.lines[0], StartsWith("WARN Update-Manifest konnte nicht geladen werden: " +
                                       server.url("/to-http.json") + " ("));
  EXPECT_THAT(rec.lines[0], ::testing::HasSubstr("http"));
}

TEST(ManifestSourceTest, TransportFailureIsOneWarnLine) {
  TlsServer untrusted(TlsServer::Family::kIpv4, TlsServer::Certificate::kUntrusted);
  untrusted.on("/m.json", Reply{.body = kManifest});
  LogRecorder rec;
  EXPECT_FALSE(
      ManifestSource(untrusted.url("/m.json"), rec.log(), kAgent).latest(Context::background()));
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_THAT(rec.lines[0], StartsWith("WARN Update-Manifest konnte nicht geladen werden: " +
                                       untrusted.url("/m.json") + " ("));
}

TEST(ManifestSourceTest, CancellationAbortsAHangingRequest) {
  TlsServer server;
  server.on("/m.json", Reply{.hang = true});
  CancelSource cancel;
  LogRecorder rec;
  ManifestSource source(server.url("/m.json"), rec.log(), kAgent);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(source.latest(cancel.context()));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_THAT(rec.lines[0], StartsWith("WARN Update-Manifest konnte nicht geladen werden: "));
}

TEST(ManifestSourceTest, NoURLOrAnUnusableOneIsSilent) {
  LogRecorder rec;
  EXPECT_FALSE(ManifestSource("", rec.log(), kAgent).latest(Context::background()));
  EXPECT_FALSE(ManifestSource("https://exa mple.test/m.json", rec.log(), kAgent)
                   .latest(Context::background()));
  EXPECT_THAT(rec.lines, IsEmpty());
}

}  // namespace
}  // namespace ombrelyte::selfupdate
