#include "selfupdate/install_source.h"

#include "base/files.h"
#include "base/text.h"

namespace ombrelyte::selfupdate {
namespace {

// The marker holds one short word; anything much longer is no marker.
constexpr std::size_t kMaxMarkerBytes = 256;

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

InstallSource detectInstallSourceFrom(const std::string& path) {
  const auto content = readBoundedFile(path, kMaxMarkerBytes);
  if (!content) return InstallSource::kUnknown;
  const std::string word = toLowerAscii(trimSpace(*content));
  if (word == "deb") return InstallSource::kDeb;
  if (word == "rpm") return InstallSource::kRpm;
  if (word == "tarball") return InstallSource::kTarball;
  return InstallSource::kUnknown;
}

std::string packageArch(InstallSource source) {
#if defined(__x86_64__)
  switch (source) {
    case InstallSource::kDeb:
    case InstallSource::kTarball:
      return "amd64";
    case InstallSource::kRpm:
      return "x86_64";
    case InstallSource::kUnknown:
      break;
  }
#elif defined(__aarch64__)
  switch (source) {
    case InstallSource::kDeb:
    case InstallSource::kTarball:
      return "arm64";
    case InstallSource::kRpm:
      return "aarch64";
    case InstallSource::kUnknown:
      break;
  }
#else
  (void)source;
#endif
  return "";
}

std::string manifestUrlFor(std::string_view downloadSiteBaseUrl, InstallSource source,
                           std::string_view arch) {
  return std::string(downloadSiteBaseUrl) + "/downloads/linux/latest-" +
         std::string(installSourceName(source)) + "-" + std::string(arch) + ".json";
}

std::optional<std::string> updateManifestUrlFrom(const std::string& markerPath,
                                                 std::string_view downloadSiteBaseUrl) {
  const InstallSource source = detectInstallSourceFrom(markerPath);
  const std::string arch = packageArch(source);
  if (source == InstallSource::kUnknown || arch.empty()) return std::nullopt;
  return manifestUrlFor(downloadSiteBaseUrl, source, arch);
}

}  // namespace ombrelyte::selfupdate
