#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace ombrelyte::net {
class HttpClient;
}

namespace ombrelyte::selfupdate {

// One release manifest. Texts are kept exactly as published, untrimmed; each user
// normalises what it needs.
struct UpdateManifest {
  std::string version;
  // Download address of the package; only https is ever downloaded.
  std::string url;
  // Hexadecimal SHA-256 of the package, in any letter case, with ":" or "-" allowed.
  std::string sha256;
  // Carried along; every newer release is installed alike.
  bool mandatory = false;
  // Carried along, never shown.
  std::string notes;

  // Version, URL and SHA256 each have a character besides white space.
  bool isComplete() const;

  // Decodes one JSON value: an object (keys matched regardless of letter case, unknown keys
  // ignored, null leaving a field empty) or null (an empty manifest). Anything else, or a
  // member of the wrong type, is an error and leaves this record as it was.
  Status decodeJson(std::string_view text);
};

// Where the self-update worker learns the latest release.
class ReleaseFeed {
 public:
  virtual ~ReleaseFeed() = default;
  // The latest release as published, or nothing; the feed reports its own failures.
  virtual std::optional<UpdateManifest> latest(const Context& ctx) = 0;
};

// Fetches the manifest from one address with a client of its own.
class ManifestSource final : public ReleaseFeed {
 public:
  // Longest manifest read; bytes beyond it are not read.
  static constexpr std::size_t kMaxManifestBytes = 65536;

  // With a 30-second total time-out per request whose redirects may only lead to https.
  ManifestSource(std::string url, Log log, const std::string& userAgent);
  ~ManifestSource() override;
  ManifestSource(ManifestSource&&) noexcept;
  ManifestSource& operator=(ManifestSource&&) noexcept;

  // Contract: the manifest when it was fetched with status 200, decoded and complete;
  // otherwise nothing, with one WARN line through the log (none for an empty URL or one that
  // no request can be built for). Cancelling the context aborts the request.
  std::optional<UpdateManifest> latest(const Context& ctx) override;

 private:
  std::string url_;
  Log log_;
  std::unique_ptr<net::HttpClient> client_;
};

}  // namespace ombrelyte::selfupdate
