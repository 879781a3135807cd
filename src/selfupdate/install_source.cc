/*
 * Works out from a small marker file how the client was installed and which release manifest
 * belongs to it. planSelfUpdate reads the marker once, asks packageArch for the matching processor
 * word and lets manifestUrlFor join the two into an address. Nothing here reports an error: an
 * unusable marker becomes kUnknown, and the plan then carries no address.
 */
#include "selfupdate/install_source.h"

#include "base/files.h"
#include "base/text.h"

namespace ombrelyte::selfupdate {
namespace {

// The marker holds one short word; anything much longer is no marker.
constexpr std::size_t kMaxMarkerBytes = 256;

// The processor's word in the names of .deb and tarball packages, and in those of .rpm
// packages; empty where no release exists.
#if defined(__x86_64__)
constexpr std::string_view kDebArch = "amd64", kRpmArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kDebArch = "arm64", kRpmArch = "aarch64";
#else
// Empty words are the signal for a processor without releases: packageArch passes them on, and
// planSelfUpdate then leaves the address out.
constexpr std::string_view kDebArch, kRpmArch;
#endif

}  // namespace

std::string_view installSourceName(InstallSource source) {
  switch (source) {
    case InstallSource::kDeb:
      return "deb";
    case InstallSource::kRpm:
      return "rpm";
    case InstallSource::kTarball:
      return "tarball";
    case InstallSource::kUnknown:
      break;
  }
  return "unknown";
}

InstallSource readInstallSource(const std::string& path) {
  const auto content = readBoundedFile(path, kMaxMarkerBytes);
  if (!content) return InstallSource::kUnknown;
  // Trimming lets a marker end in a line break: "DEB\n" is read as "deb".
  const std::string word = toLowerAscii(trimSpace(*content));
  if (word == "deb") return InstallSource::kDeb;
  if (word == "rpm") return InstallSource::kRpm;
  if (word == "tarball") return InstallSource::kTarball;
  return InstallSource::kUnknown;
}

std::string packageArch(InstallSource source) {
  switch (source) {
    case InstallSource::kDeb:
    case InstallSource::kTarball:
      return std::string(kDebArch);
    case InstallSource::kRpm:
      return std::string(kRpmArch);
    case InstallSource::kUnknown:
      break;
  }
  return "";
}

std::string manifestUrlFor(std::string_view downloadSiteBaseUrl, InstallSource source,
                           std::string_view arch) {
  // For kRpm and "x86_64" this appends "/downloads/linux/latest-rpm-x86_64.json". The base should
  // not end in a slash, which would be doubled. The words from installSourceName are part of the
  // address, so changing one there changes which manifest is fetched.
  return std::string(downloadSiteBaseUrl) + "/downloads/linux/latest-" +
         std::string(installSourceName(source)) + "-" + std::string(arch) + ".json";
}

SelfUpdatePlan planSelfUpdate(const std::string& markerPath, std::string_view downloadSiteBaseUrl) {
  SelfUpdatePlan plan{.source = readInstallSource(markerPath), .manifestUrl = std::nullopt};
  const std::string arch = packageArch(plan.source);
  if (plan.source != InstallSource::kUnknown && !arch.empty()) {
    plan.manifestUrl = manifestUrlFor(downloadSiteBaseUrl, plan.source, arch);
  }
  return plan;
}

}  // namespace ombrelyte::selfupdate
