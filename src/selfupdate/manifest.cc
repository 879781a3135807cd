/*
 * Fetches the release manifest, checks its signature and decodes it. ManifestSource::latest leads
 * the way: fetchManifest brings the raw text, a second request brings the signature from the same
 * address plus ".minisig", and verifySignature judges the two against the configured keys. Only
 * after that does decodeJson read the text and missingMember look for gaps. Each failure is logged
 * here and also returned as an error, so a caller receives either a complete manifest or the
 * reason why there is none.
 */
#include "selfupdate/manifest.h"

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::chrono::seconds kManifestTimeout{30};

bool hasText(std::string_view text) { return !trimSpace(text).empty(); }

}  // namespace

// Names the first gap in the order of the table: with both url and size absent, the answer is
// "url". The members mandatory and notes are not in the table, so a manifest without them still
// counts as complete.
std::string UpdateManifest::missingMember() const {
  const std::pair<std::string_view, bool> members[] = {
      {"version", hasText(version)},    {"url", hasText(url)},
      {"sha256", hasText(sha256)},      {"product", hasText(product)},
      {"source", hasText(source)},      {"arch", hasText(arch)},
      {"size", size && *size >= 0},     {"serial", serial && *serial >= 0},
      {"expires", expires.has_value()},
  };
  for (const auto& [name, present] : members) {
    if (!present) return std::string(name);
  }
  return "";
}

// Decodes into a fresh object and replaces this one only at the end, so a failure leaves the old
// content untouched. A text that parses but holds no object succeeds and resets everything to
// defaults, which missingMember then reports.
Status UpdateManifest::decodeJson(std::string_view text) {
  auto parsed = json::parseObjectOrNull(text);
  if (!parsed) return std::unexpected(parsed.error());
  UpdateManifest decoded;
  if (*parsed) {
    const json::Object& object = **parsed;
    // Absent numbers stay below zero, which no size or serial may be.
    std::int64_t announcedSize = -1;
    std::int64_t announcedSerial = -1;
    // The braced list is evaluated in full, from left to right, before the loop starts. Every
    // member is therefore read even if an earlier one failed, and the first error in this order is
    // the one returned.
    for (auto read :
         {object.readString("version", decoded.version), object.readString("url", decoded.url),
          object.readString("sha256", decoded.sha256),
          object.readBool("mandatory", decoded.mandatory),
          object.readString("notes", decoded.notes), object.readString("product", decoded.product),
          object.readString("source", decoded.source), object.readString("arch", decoded.arch),
          object.readInt64("size", announcedSize), object.readInt64("serial", announcedSerial),
          object.readTime("expires", decoded.expires)}) {
      if (!read) return read;
    }
    // Zero is a value and is kept. A size of -5 is treated like an absent one, so missingMember
    // later names "size".
    if (announcedSize >= 0) decoded.size = announcedSize;
    if (announcedSerial >= 0) decoded.serial = announcedSerial;
  }
  *this = std::move(decoded);
  return {};
}

// Both requests of latest share this one client and so its time-out and its rule that redirects
// may lead only to https.
ManifestSource::ManifestSource(std::string url, std::vector<PublicKey> keys, Log log,
                               const std::string& userAgent)
    : url_(std::move(url)),
      keys_(std::move(keys)),
      log_(std::move(log)),
      client_(std::make_unique<net::HttpClient>(net::ClientOptions{
          .timeout = kManifestTimeout,
          .httpsRedirectsOnly = true,
          .userAgent = userAgent,
      })) {}

// The destructor and the moves are defined here, where HttpClient is a complete type, which
// unique_ptr needs to destroy the client.
ManifestSource::~ManifestSource() = default;
ManifestSource::ManifestSource(ManifestSource&&) noexcept = default;
ManifestSource& ManifestSource::operator=(ManifestSource&&) noexcept = default;

Result<std::string> ManifestSource::fetchManifest(const Context& ctx) {
  // The client stops taking body bytes at the cap while they arrive, so a huge answer never
  // reaches memory. A failure after the first body bytes arrived is one of reading the body,
  // not of reaching the server.
  std::string body;
  bool bodyStarted = false;
  auto response =
      client_->download(ctx, net::Request{.url = url_, .maxBodyBytes = kMaxManifestBytes},
                        [&](std::string_view chunk) -> Status {
                          // Set on the first chunk, this chooses between "gelesen" and "geladen"
                          // in the error text below.
                          bodyStarted = true;
                          body.append(chunk);
                          return {};
                        });
  if (!response) {
    const std::string failed = std::string("Update-Manifest konnte nicht ") +
                               (bodyStarted ? "gelesen" : "geladen") + " werden: ";
    // The log line names the address; the returned error leaves it out.
    log_.warn(failed + url_ + " (" + response.error().message + ")");
    return fail(failed + response.error().message);
  }
  if (response->status != 200) {
    const std::string code = std::to_string(response->status);
    log_.warn("Update-Manifest lieferte HTTP " + code + ": " + url_);
    return fail("Update-Manifest lieferte HTTP " + code);
  }
  return body;
}

Result<UpdateManifest> ManifestSource::latest(const Context& ctx) {
  if (url_.empty() || !net::urlScheme(url_)) return fail("keine Manifest-Adresse");

  // A cut manifest fails its signature.
  auto body = fetchManifest(ctx);
  if (!body) return std::unexpected(body.error());

  // Nothing of the manifest is read before its signature is known to be ours: without one,
  // whoever answers for the download site could name any package.
  const std::string signatureUrl = url_ + ".minisig";
  std::string signature;
  // One byte above the limit lets an overlong signature be told from one of exactly
  // kMaxSignatureBytes.
  auto signatureResponse = client_->download(
      ctx, net::Request{.url = signatureUrl, .maxBodyBytes = kMaxSignatureBytes + 1},
      [&](std::string_view chunk) -> Status {
        signature.append(chunk);
        return {};
      });
  // A fresh Status means success, so every branch below must either assign it or return. A
  // signature that could not be fetched is a warning and returns at once; an answer other than 200
  // or a failed verification is a rejection and shares the ERROR line further down.
  Status verified;
  if (!signatureResponse) {
    log_.warn("Update-Signatur konnte nicht geladen werden: " + signatureUrl + " (" +
              signatureResponse.error().message + ")");
    return fail("Signatur nicht geladen: " + signatureResponse.error().message);
  }
  if (signatureResponse->status != 200) {
    verified = fail("keine Signatur (" + signatureUrl + " lieferte HTTP " +
                    std::to_string(signatureResponse->status) + ")");
  } else {
    verified = verifySignature(*body, signature, keys_);
  }
  if (!verified) {
    log_.error("Update-Manifest abgelehnt: " + verified.error().message + " — " + url_ +
               " — nichts wird installiert.");
    return fail("abgelehnt: " + verified.error().message);
  }

  UpdateManifest manifest;
  // Decodes the same bytes that verifySignature was given; fetching the manifest again here would
  // separate the checked text from the one in use.
  if (auto s = manifest.decodeJson(*body); !s) {
    log_.warn("Update-Manifest ist kein gültiges JSON: " + url_ + " (" + s.error().message + ")");
    return fail("kein gültiges JSON: " + s.error().message);
  }
  // Past this test, size, serial and expires hold values, and the two numbers are not negative.
  // The test covers presence alone: no value is compared here with the clock or with this
  // installation.
  if (const std::string missing = manifest.missingMember(); !missing.empty()) {
    log_.warn("Update-Manifest unvollständig oder leer: " + url_ + " (es fehlt \"" + missing +
              "\")");
    return fail("unvollständig: es fehlt \"" + missing + "\"");
  }
  return manifest;
}

}  // namespace ombrelyte::selfupdate
