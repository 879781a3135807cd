/*
 * Works out which manifest describes this installation's updates. A one-word marker file names the
 * kind of package, the build fixes the architecture, and both together form the URL. An unreadable
 * or unknown marker, or a build without a package architecture, ends in an empty URL, which stands
 * for no update source.
 */
#include "core/appupdate_source.h"

#include "core/fileio.h"
#include "core/settings.h"
#include "core/text.h"

namespace ombrelyte {
namespace {

// The marker holds one short word; anything much longer is no marker.
constexpr std::size_t kMaxMarkerBytes = 256;

}  // namespace

std::string_view installSourceName(InstallSource source) {
  switch (source) {
    case InstallSource::Deb:
      return "deb";
    case InstallSource::Rpm:
      return "rpm";
    case InstallSource::Tarball:
      return "tarball";
    case InstallSource::Unknown:
      break;
  }
  return "unknown";
}

InstallSource detectInstallSourceFrom(const std::string& path) {
  const auto content = readBoundedFile(path, kMaxMarkerBytes);
  if (!content) return InstallSource::Unknown;
  // Case and surrounding blanks do not matter: " Deb\n" reads as "deb".
  const std::string word = toLowerASCII(trimSpace(*content));
  if (word == "deb") return InstallSource::Deb;
  if (word == "rpm") return InstallSource::Rpm;
  if (word == "tarball") return InstallSource::Tarball;
  return InstallSource::Unknown;
}

InstallSource DetectInstallSource() {
  return detectInstallSourceFrom(std::string(InstallSourceFile));
}

// The same processor has two names: "amd64" for deb and tarball, "x86_64" for rpm. Builds for
// other processors get the empty text for every source.
std::string PackageArch(InstallSource source) {
#if defined(__x86_64__)
  switch (source) {
    case InstallSource::Deb:
    case InstallSource::Tarball:
      return "amd64";
    case InstallSource::Rpm:
      return "x86_64";
    case InstallSource::Unknown:
      break;
  }
#else
  (void)source;
#endif
  return "";
}

// Joins without checking, so Rpm with "x86_64" ends in "latest-rpm-x86_64.json";
// updateManifestURLFrom sorts out unknown sources and empty architectures beforehand.
std::string manifestURLFor(InstallSource source, std::string_view arch) {
  return std::string(DownloadSiteBaseURL) + "/downloads/linux/latest-" +
         std::string(installSourceName(source)) + "-" + std::string(arch) + ".json";
}

std::string updateManifestURLFrom(const std::string& markerPath) {
  const InstallSource source = detectInstallSourceFrom(markerPath);
  const std::string arch = PackageArch(source);
  if (source == InstallSource::Unknown || arch.empty()) return "";
  return manifestURLFor(source, arch);
}

std::string UpdateManifestURL() { return updateManifestURLFrom(std::string(InstallSourceFile)); }

}  // namespace ombrelyte
