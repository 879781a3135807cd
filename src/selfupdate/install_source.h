#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrelyte::selfupdate {

// How the client was installed, and so how an update is installed.
enum class InstallSource { kDeb, kRpm, kTarball, kUnknown };

// "deb", "rpm", "tarball" or "unknown".
std::string_view installSourceName(InstallSource source);

// Contract: reads the marker file afresh on every call. A missing or unreadable file, an
// empty one and any word other than deb, rpm or tarball (after trimming white space and
// lowering the letter case) give Unknown; never an error.
InstallSource readInstallSource(const std::string& path);

// The architecture word of the release packages for `source` on the processor this build is
// for; empty when no release exists for that pair (always empty for Unknown).
std::string packageArch(InstallSource source);

// downloadSiteBaseUrl + "/downloads/linux/latest-<source>-<arch>.json".
std::string manifestUrlFor(std::string_view downloadSiteBaseUrl, InstallSource source,
                           std::string_view arch);

// What self-update does with one installation, from one reading of its marker.
struct SelfUpdatePlan {
  InstallSource source = InstallSource::kUnknown;
  // The release manifest to watch; nothing when self-update is off (unknown install source or
  // no release for this processor).
  std::optional<std::string> manifestUrl;
};

// The plan for the installation that the marker file at `markerPath` describes.
SelfUpdatePlan planSelfUpdate(const std::string& markerPath, std::string_view downloadSiteBaseUrl);

}  // namespace ombrelyte::selfupdate
