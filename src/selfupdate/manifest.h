#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "selfupdate/signature.h"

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
  // What the release is for: "ombrelyte-client", and the install source and architecture
  // words of the installations it serves.
  std::string product;
  std::string source;
  std::string arch;
  // The package's exact byte count.
  std::optional<std::int64_t> size;
  // Never lowered by a newer manifest; a client refuses one below the last it installed from.
  std::optional<std::int64_t> serial;
  // After this a client installs nothing from the manifest.
  std::optional<ZonedTime> expires;

  // The first required member that is missing (a text member without a character besides
  // white space, a negative size or serial counting as missing), or the empty text when none
  // is.
  std::string missingMember() const;
  bool isComplete() const { return missingMember().empty(); }

  // Decodes one JSON value: an object (keys matched regardless of letter case, unknown keys
  // ignored, null leaving a field empty) or null (an empty manifest). Anything else, or a
  // member of the wrong type, is an error and leaves this record as it was.
  Status decodeJson(std::string_view text);
};

// Where the self-update worker learns the latest release.
class ReleaseFeed {
 public:
  virtual ~ReleaseFeed() = default;
  // The latest release as published, or why there is none (a short text for the status
  // report); the feed logs its own failures.
  virtual Result<UpdateManifest> latest(const Context& ctx) = 0;
};

// Fetches the manifest from one address, and its signature from that address plus ".minisig",
// with a client of its own.
class ManifestSource final : public ReleaseFeed {
 public:
  // Longest manifest read; bytes beyond it are not read.
  static constexpr std::size_t kMaxManifestBytes = 65536;

  // With a 30-second total time-out per request whose redirects may only lead to https; only
  // a manifest signed by one of `keys` is ever decoded.
  ManifestSource(std::string url, std::vector<PublicKey> keys, Log log,
                 const std::string& userAgent);
  ~ManifestSource() override;
  ManifestSource(ManifestSource&&) noexcept;
  ManifestSource& operator=(ManifestSource&&) noexcept;

  // Contract: the manifest when it and its signature were fetched with status 200, the
  // signature verified over the manifest's exact bytes by a trusted key before anything
  // decoded them, and the manifest decoded and complete. Otherwise an error, logged once: at
  // ERROR when the signature is missing or does not verify, at WARN for the rest (nothing for
  // an empty URL or one that no request can be built for). Cancelling the context aborts the
  // request.
  Result<UpdateManifest> latest(const Context& ctx) override;

 private:
  // The manifest's bytes from a 200 answer, at most kMaxManifestBytes, or the error already
  // logged at WARN.
  Result<std::string> fetchManifest(const Context& ctx);

  std::string url_;
  std::vector<PublicKey> keys_;
  Log log_;
  std::unique_ptr<net::HttpClient> client_;
};

}  // namespace ombrelyte::selfupdate
