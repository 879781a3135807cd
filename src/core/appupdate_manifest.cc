/*
 * Fetches the update manifest over HTTP and turns it into a record, or into nothing when a step
 * fails. Latest checks the URL, collects the body, requires status 200, decodes the JSON and then
 * tests for completeness, logging a warning for each failure after the URL check. Decoding alone
 * does not prove a manifest usable, so the completeness test must stay between it and the caller.
 */
#include "core/appupdate_manifest.h"

#include <chrono>

#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "net/http_client.h"

namespace ombrelyte {
namespace {

constexpr std::chrono::seconds kManifestTimeout{30};

bool hasText(std::string_view text) { return !trimSpace(text).empty(); }

}  // namespace

// Text made of blanks counts as missing. Mandatory and Notes are optional and play no part here.
bool UpdateManifest::IsComplete() const {
  return hasText(Version) && hasText(URL) && hasText(SHA256);
}

Status UpdateManifest::UnmarshalJSON(std::string_view text) {
  auto value = json::parseValue(text);
  if (!value) return std::unexpected(value.error());
  // A fresh record takes the values, so an error leaves this object as it was and a success
  // carries over no field from an earlier decode.
  UpdateManifest decoded;
  // A JSON null decodes successfully to the default record; Latest then turns it away as
  // incomplete.
  if (value->is_null()) {
    *this = decoded;
    return {};
  }
  if (!value->is_object()) return fail("JSON-Wert ist kein Objekt");
  if (auto s = json::readString(*value, "version", decoded.Version); !s) return s;
  if (auto s = json::readString(*value, "url", decoded.URL); !s) return s;
  if (auto s = json::readString(*value, "sha256", decoded.SHA256); !s) return s;
  if (auto s = json::readBool(*value, "mandatory", decoded.Mandatory); !s) return s;
  if (auto s = json::readString(*value, "notes", decoded.Notes); !s) return s;
  *this = std::move(decoded);
  return {};
}

ManifestSource::ManifestSource(std::string url, Log log)
    : url_(std::move(url)),
      log_(std::move(log)),
      client_(std::make_unique<net::HttpClient>(net::ClientOptions{
          .timeout = kManifestTimeout,
          .httpsRedirectsOnly = true,
      })) {}

// Destroying the unique_ptr needs the complete HttpClient type, which this file includes.
ManifestSource::~ManifestSource() = default;
ManifestSource::ManifestSource(ManifestSource&&) noexcept = default;
ManifestSource& ManifestSource::operator=(ManifestSource&&) noexcept = default;

std::optional<UpdateManifest> ManifestSource::Latest(const Context& ctx) {
  // Ends without a request or a warning; UpdateManifestURL gives such an empty text when it knows
  // no install source.
  if (url_.empty() || !urlScheme(url_)) return std::nullopt;

  // The client stops taking body bytes at the cap while they arrive, so a huge answer never
  // reaches memory; a cut manifest then fails to decode. A failure after the first body
  // bytes arrived is one of reading the body, not of reaching the server.
  std::string body;
  bool bodyStarted = false;
  auto response =
      client_->download(ctx, net::Request{.url = url_, .maxBodyBytes = kMaxManifestBytes},
                        [&](std::string_view chunk) -> Status {
                          bodyStarted = true;
                          body.append(chunk);
                          return {};
                        });
  if (!response) {
    log_.Warn((bodyStarted ? "Update-Manifest konnte nicht gelesen werden: "
                           : "Update-Manifest konnte nicht geladen werden: ") +
              url_ + " (" + response.error().text() + ")");
    return std::nullopt;
  }
  // Tested before decoding, so an HTML error page is reported by its status and not as invalid
  // JSON.
  if (response->status != 200) {
    log_.Warn("Update-Manifest lieferte HTTP " + std::to_string(response->status) + ": " + url_);
    return std::nullopt;
  }
  UpdateManifest manifest;
  if (auto s = manifest.UnmarshalJSON(body); !s) {
    log_.Warn("Update-Manifest ist kein gültiges JSON: " + url_ + " (" + s.error().text() + ")");
    return std::nullopt;
  }
  if (!manifest.IsComplete()) {
    log_.Warn("Update-Manifest unvollständig oder leer: " + url_);
    return std::nullopt;
  }
  return manifest;
}

ManifestSource NewManifestSource(std::string url, Log log) {
  return ManifestSource(std::move(url), std::move(log));
}

}  // namespace ombrelyte
