#include "selfupdate/manifest.h"

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::chrono::seconds kManifestTimeout{30};

bool hasText(std::string_view text) { return !trimSpace(text).empty(); }

}  // namespace

bool UpdateManifest::isComplete() const {
  return hasText(version) && hasText(url) && hasText(sha256);
}

Status UpdateManifest::decodeJson(std::string_view text) {
  auto parsed = json::parseObjectOrNull(text);
  if (!parsed) return std::unexpected(parsed.error());
  UpdateManifest decoded;
  if (*parsed) {
    const json::Object& object = **parsed;
    for (auto read :
         {object.readString("version", decoded.version), object.readString("url", decoded.url),
          object.readString("sha256", decoded.sha256),
          object.readBool("mandatory", decoded.mandatory),
          object.readString("notes", decoded.notes)}) {
      if (!read) return read;
    }
  }
  *this = std::move(decoded);
  return {};
}

ManifestSource::ManifestSource(std::string url, Log log, const std::string& userAgent)
    : url_(std::move(url)),
      log_(std::move(log)),
      client_(std::make_unique<net::HttpClient>(net::ClientOptions{
          .timeout = kManifestTimeout,
          .httpsRedirectsOnly = true,
          .userAgent = userAgent,
      })) {}

ManifestSource::~ManifestSource() = default;
ManifestSource::ManifestSource(ManifestSource&&) noexcept = default;
ManifestSource& ManifestSource::operator=(ManifestSource&&) noexcept = default;

std::optional<UpdateManifest> ManifestSource::latest(const Context& ctx) {
  if (url_.empty() || !net::urlScheme(url_)) return std::nullopt;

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
    log_.warn((bodyStarted ? "Update-Manifest konnte nicht gelesen werden: "
                           : "Update-Manifest konnte nicht geladen werden: ") +
              url_ + " (" + response.error().message + ")");
    return std::nullopt;
  }
  if (response->status != 200) {
    log_.warn("Update-Manifest lieferte HTTP " + std::to_string(response->status) + ": " + url_);
    return std::nullopt;
  }
  UpdateManifest manifest;
  if (auto s = manifest.decodeJson(body); !s) {
    log_.warn("Update-Manifest ist kein gültiges JSON: " + url_ + " (" + s.error().message + ")");
    return std::nullopt;
  }
  if (!manifest.isComplete()) {
    log_.warn("Update-Manifest unvollständig oder leer: " + url_);
    return std::nullopt;
  }
  return manifest;
}

}  // namespace ombrelyte::selfupdate
