/*
 * Checks how ManifestSource loads an update manifest from a local TLS server: it fetches the
 * manifest, then the signature at the same address with ".minisig" added, verifies, and only then
 * decodes. serveSigned() publishes a reply with a matching signature, and trusting() builds a
 * source that accepts the same key, so a test departs from the good case in one point. Failures
 * give an empty result and one recorded log line, whose level and text tell the causes apart. A
 * missing or unusable address gives no line at all.
 */
#include "selfupdate/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/log_recorder.h"
#include "support/test_signer.h"
#include "support/tls_server.h"

namespace ombrelyte::selfupdate {
namespace {

using test::kAgent;
using test::Reply;
using test::TlsServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Holds all the fields the source reads. It has to end with the closing brace, because a test
// below removes the last character to append another key.
constexpr const char* kManifest =
    R"({"version":"0.11.0","url":"https://example.test/p.deb","sha256":"AB:CD",)"
    R"("mandatory":true,"notes":"Fehlerbehebungen","product":"ombrelyte-client",)"
    R"("source":"deb","arch":"amd64","size":1234,"serial":7,"expires":"2027-01-31T00:00:00Z"})";

using test::LogRecorder;
using test::TestSigner;

// Built on first use and shared by all tests, so the key that signs in serveSigned() is the one
// trusting() hands to the source.
const TestSigner& signer() {
  static const TestSigner kKey;
  return kKey;
}

// The manifest source that trusts signer().
ManifestSource trusting(const std::string& url, LogRecorder& rec) {
  // This is the only accepted key; a signature made with another one is reported as coming from an
  // unknown key.
  return ManifestSource(url, {signer().publicKey()}, rec.log(), kAgent);
}

// Serves `body` at `path` with signer()'s signature beside it.
void serveSigned(TlsServer& server, const std::string& path, Reply reply) {
  // The signature has to be made first, because the next statement moves the reply away. Only the
  // body is taken over, so a manifest reply with status 404 still has an ordinary signature beside
  // it.
  server.on(path + ".minisig", Reply{.body = signer().sign(reply.body)});
  server.on(path, std::move(reply));
}

TEST(ManifestSourceTest, ReturnsTheCompleteManifestAsPublished) {
  TlsServer server;
  serveSigned(server, "/m.json", Reply{.body = kManifest});
  LogRecorder rec;
  ManifestSource source = trusting(server.url("/m.json"), rec);

  const auto manifest = source.latest(Context::background());

  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->version, "0.11.0");
  EXPECT_EQ(manifest->url, "https://example.test/p.deb");
  EXPECT_EQ(manifest->sha256, "AB:CD");
  EXPECT_TRUE(manifest->mandatory);
  EXPECT_EQ(manifest->notes, "Fehlerbehebungen");
  EXPECT_EQ(manifest->product, "ombrelyte-client");
  EXPECT_EQ(manifest->source, "deb");
  EXPECT_EQ(manifest->arch, "amd64");
  EXPECT_EQ(manifest->size, 1234);
  EXPECT_EQ(manifest->serial, 7);
  ASSERT_TRUE(manifest->expires);
  // Formatted back to text, so the comparison covers the parsed point in time.
  EXPECT_EQ(formatRfc3339(*manifest->expires), "2027-01-31T00:00:00Z");
  EXPECT_THAT(rec.lines, IsEmpty());
  const auto requests = server.requests();
  // Two requests in this order: the manifest, then its signature, with no repeats.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/m.json");
  EXPECT_EQ(requests[1].target, "/m.json.minisig");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("user-agent"), kAgent);
    EXPECT_FALSE(request.hasHeader("authorization"));
  }
}

TEST(ManifestSourceTest, DecodesKeysRegardlessOfCaseAndKeepsTextsUntrimmed) {
  TlsServer server;
  // "version " with a blank is a different key and must not replace "VERSION". A null "notes"
  // becomes an empty text and an absent "mandatory" becomes false. Zero is accepted for size and
  // serial, and so are a time with an offset and a blank after the object.
  serveSigned(server, "/m.json",
              Reply{.body = R"({"VERSION":" 0.11.0 ","Url":"https://x.test/a","sha256":"ff",)"
                            R"("notes":null,"extra":[1,2],"version ":"ignored","PRODUCT":"p",)"
                            R"("Source":"s","arch":"a","size":0,"serial":0,)"
                            R"("expires":"2027-01-31T00:00:00+01:00"} )"});
  LogRecorder rec;
  const auto manifest = trusting(server.url("/m.json"), rec).latest(Context::background());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->version, " 0.11.0 ");
  EXPECT_EQ(manifest->url, "https://x.test/a");
  EXPECT_FALSE(manifest->mandatory);
  EXPECT_EQ(manifest->notes, "");
}

TEST(ManifestSourceTest, EachFailureGivesNoManifestAndOneLogLine) {
  TlsServer server;
  const std::string url = server.url("/m.json");
  // An object that would be complete but ends just past the read limit.
  const std::string longManifest =
      std::string(kManifest).substr(0, std::string(kManifest).size() - 1) + R"(,"notes":")" +
      std::string(ManifestSource::kMaxManifestBytes, 'n') + "\"}";
  // The remaining fields, so that a case using them lacks just the one it is about.
  const std::string complete = R"("product":"p","source":"s","arch":"a","size":1,"serial":1,)"
                               R"("expires":"2027-01-31T00:00:00Z")";
  struct Case {
    const char* name;
    Reply reply;
    std::string warn;
  };
  // Ends with an open bracket because a reason follows that the table does not fix; the loop below
  // then looks for the closing one.
  const std::string invalid = "WARN Update-Manifest ist kein gültiges JSON: " + url + " (";
  const std::string incomplete = "WARN Update-Manifest unvollständig oder leer: " + url;
  // The signature covers the whole manifest, so one cut at the limit never reaches decoding.
  const std::string cut = "ERROR Update-Manifest abgelehnt: Signatur passt nicht zum Manifest";
  // The HTTP status decides before the body: the 404 carries a good manifest and is still refused.
  // 1e400 is beyond the largest double, about 1.8e308, and spoils the document even under a key
  // nobody reads. "null" decodes but yields an empty manifest. A blank version and a size of -1
  // count as missing. The fractional serial lacks other fields as well, yet is reported as
  // invalid, so decoding errors come before the check for completeness.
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
      {"cut_at_limit", Reply{.body = longManifest}, cut},
      {"cut_at_limit_chunked", Reply{.body = longManifest, .chunked = true}, cut},
      {"empty_object", Reply{.body = "{}"}, incomplete + " (es fehlt \"version\")"},
      {"null", Reply{.body = "null"}, incomplete},
      {"blank_version",
       Reply{.body = R"({"version":" \t","url":"https://a","sha256":"ab",)" + complete + "}"},
       incomplete + " (es fehlt \"version\")"},
      {"missing_digest", Reply{.body = R"({"version":"1.0","url":"https://a",)" + complete + "}"},
       incomplete + " (es fehlt \"sha256\")"},
      {"negative_size",
       Reply{.body = R"({"version":"1.0","url":"https://a","sha256":"ab","product":"p",)"
                     R"("source":"s","arch":"a","size":-1,"serial":1,)"
                     R"("expires":"2027-01-31T00:00:00Z"})"},
       incomplete + " (es fehlt \"size\")"},
      {"fractional_serial",
       Reply{.body = R"({"version":"1.0","url":"https://a","sha256":"ab","serial":1.5})"}, invalid},
      {"expiry_not_a_time",
       Reply{.body = R"({"version":"1.0","url":"https://a","sha256":"ab","expires":"morgen"})"},
       invalid},
  };
  for (const auto& c : cases) {
    // Puts this case's replies in place of the previous ones. The recorder is new in each round,
    // so its single line belongs to this case.
    serveSigned(server, "/m.json", c.reply);
    LogRecorder rec;
    const auto manifest = trusting(url, rec).latest(Context::background());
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
  // Blanks after the object are valid JSON, so the body can be filled up to exactly
  // kMaxManifestBytes without changing its meaning. The subtraction needs kManifest to be shorter
  // than the limit.
  body += std::string(ManifestSource::kMaxManifestBytes - body.size(), ' ');
  serveSigned(server, "/m.json", Reply{.body = body});
  LogRecorder rec;
  EXPECT_TRUE(trusting(server.url("/m.json"), rec).latest(Context::background()));
  EXPECT_THAT(rec.lines, IsEmpty());
}

TEST(ManifestSourceTest, RedirectsAreFollowedOnlyToHttps) {
  TlsServer server;
  serveSigned(server, "/real.json", Reply{.body = kManifest});
  // Puts a signature beside the redirecting path as well; the redirect set next then takes the
  // place of the manifest reply only. With a signature beside both paths, the test does not depend
  // on which one is asked for.
  serveSigned(server, "/to-https.json", Reply{.body = kManifest});
  server.redirect("/to-https.json", server.url("/real.json"));
  server.redirect("/to-http.json",
                  "http://127.0.0.1:" + std::to_string(server.port()) + "/real.json");
  LogRecorder rec;

  EXPECT_TRUE(trusting(server.url("/to-https.json"), rec).latest(Context::background()));
  EXPECT_FALSE(trusting(server.url("/to-http.json"), rec).latest(Context::background()));

  // Both loads share the recorder, so a single line also shows that the redirect to https logged
  // nothing.
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_THAT(rec.lines[0], StartsWith("WARN Update-Manifest konnte nicht geladen werden: " +
                                       server.url("/to-http.json") + " ("));
  EXPECT_THAT(rec.lines[0], ::testing::HasSubstr("http"));
}

TEST(ManifestSourceTest, TransportFailureIsOneWarnLine) {
  // No signature is published here: the connection already fails on the certificate, and the one
  // line has to be about the manifest.
  TlsServer untrusted(TlsServer::Family::kIpv4, TlsServer::Certificate::kUntrusted);
  untrusted.on("/m.json", Reply{.body = kManifest});
  LogRecorder rec;
  EXPECT_FALSE(trusting(untrusted.url("/m.json"), rec).latest(Context::background()));
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_THAT(rec.lines[0], StartsWith("WARN Update-Manifest konnte nicht geladen werden: " +
                                       untrusted.url("/m.json") + " ("));
}

TEST(ManifestSourceTest, CancellationAbortsAHangingRequest) {
  TlsServer server;
  // The server never completes this reply, so only cancelling can end the request early.
  server.on("/m.json", Reply{.hang = true});
  CancelSource cancel;
  LogRecorder rec;
  ManifestSource source = trusting(server.url("/m.json"), rec);
  // Cancels from a second thread while latest() blocks this one. The pause gives the request time
  // to get under way.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(source.latest(cancel.context()));
  // Must come before the thread object is destroyed, since destroying a thread that is still
  // joinable ends the program.
  canceller.join();
  // Leaves a slow machine ample room beyond the 200 ms before the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_THAT(rec.lines[0], StartsWith("WARN Update-Manifest konnte nicht geladen werden: "));
}

TEST(ManifestSourceTest, NoURLOrAnUnusableOneIsSilent) {
  LogRecorder rec;
  // An empty address and one with a blank in the host name both give no manifest and, unlike a
  // failed transfer, no log line.
  EXPECT_FALSE(trusting("", rec).latest(Context::background()));
  EXPECT_FALSE(trusting("https://exa mple.test/m.json", rec).latest(Context::background()));
  EXPECT_THAT(rec.lines, IsEmpty());
}

// The signature is judged before a byte of the manifest is decoded: a manifest that would
// decode fine, or one that would not, is refused alike without a valid signature.
TEST(ManifestSourceTest, WithoutAValidSignatureNothingIsDecoded) {
  TlsServer server;
  const std::string url = server.url("/m.json");
  // The eight bytes are the key's id as the message shows it: sixteen hex digits 0909...09,
  // printed without the leading zero as 909090909090909.
  const TestSigner stranger({9, 9, 9, 9, 9, 9, 9, 9});
  const std::string refused = "ERROR Update-Manifest abgelehnt: ";
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<Reply> signature;
    std::string line;
  };
  // The manifest "{" could not be decoded, but its cases must complain about the signature, which
  // shows that the signature is judged first. The oversized file gets there by a comment as long
  // as the whole limit. Apart from the first case, the expected text is only the start of the
  // line.
  const Case cases[] = {
      {"no_signature", kManifest, std::nullopt,
       refused + "keine Signatur (" + url + ".minisig lieferte HTTP 404) — " + url +
           " — nichts wird installiert."},
      {"no_signature_broken_json", "{", std::nullopt, refused + "keine Signatur ("},
      {"unknown_key", kManifest, Reply{.body = stranger.sign(kManifest)},
       refused + "Signatur von einem unbekannten Schlüssel (909090909090909) — "},
      {"signature_of_other_bytes", "{", Reply{.body = signer().sign(kManifest)},
       refused + "Signatur passt nicht zum Manifest (Schlüssel 807060504030201) — "},
      {"legacy", kManifest, Reply{.body = signer().sign(kManifest, "timestamp:1", true)},
       refused + "Signaturverfahren \"Ed\" wird nicht angenommen (nur \"ED\") — "},
      {"oversized", kManifest,
       Reply{.body = signer().sign(kManifest, std::string(kMaxSignatureBytes, 'c'))},
       refused + "Signaturdatei größer als 1 KiB — "},
  };
  for (const auto& c : cases) {
    // Set directly rather than through serveSigned(), which would publish a matching signature. A
    // case without a signature answers 404.
    server.on("/m.json", Reply{.body = c.manifest});
    server.on("/m.json.minisig", c.signature.value_or(Reply{.status = 404}));
    LogRecorder rec;
    const auto manifest = trusting(url, rec).latest(Context::background());
    EXPECT_FALSE(manifest.has_value()) << c.name;
    ASSERT_EQ(rec.lines.size(), 1u) << c.name;
    EXPECT_THAT(rec.lines[0], StartsWith(c.line)) << c.name;
  }
}

TEST(ManifestSourceTest, ASignatureThatCannotBeFetchedIsAWarning) {
  TlsServer server;
  server.on("/m.json", Reply{.body = kManifest});
  // The redirect leads to plain http and is not followed, so the signature stays unknown rather
  // than absent. That is logged as WARN, whereas a 404 for the signature is an ERROR that refuses
  // the manifest.
  server.redirect("/m.json.minisig",
                  "http://127.0.0.1:" + std::to_string(server.port()) + "/m.json.minisig");
  LogRecorder rec;
  EXPECT_FALSE(trusting(server.url("/m.json"), rec).latest(Context::background()));
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_THAT(rec.lines[0], StartsWith("WARN Update-Signatur konnte nicht geladen werden: " +
                                       server.url("/m.json.minisig") + " ("));
}

}  // namespace
}  // namespace ombrelyte::selfupdate
