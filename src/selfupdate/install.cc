/*
 * Takes one release from its manifest to an installed program. installUpdate runs the steps in a
 * fixed order: check the address and size, download into memory, compare length and SHA-256, and
 * only then write the package into a fresh directory and hand it to applyPackage. That function
 * branches on the install source, either replacing the executable or running dpkg or rpm. The
 * first failing step logs its reason and ends the installation. The update directory belongs to a
 * local object that lives until installUpdate returns, so the package stays in place while it is
 * being installed.
 */
#include "selfupdate/install.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/url.h"
#include "selfupdate/digest.h"
#include "selfupdate/tarball.h"
#include "selfupdate/update_dir.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{300};

bool isPlainNameChar(char c) { return isAlnumAscii(c) || c == '-' || c == '.'; }

struct PackageManagerCommand {
  std::string program;
  std::vector<std::string> args;
};

// How dpkg or rpm installs the package file at `path`; nothing for the other sources.
std::optional<PackageManagerCommand> packageManagerCommand(InstallSource source,
                                                           const std::string& path) {
  switch (source) {
    case InstallSource::kDeb:
      // With --force-confold, dpkg keeps a locally changed configuration file without asking when
      // the package brings a new version of it.
      return PackageManagerCommand{"dpkg", {"--force-confold", "--install", path}};
    case InstallSource::kRpm:
      return PackageManagerCommand{"rpm", {"--upgrade", path}};
    case InstallSource::kTarball:
    case InstallSource::kUnknown:
      break;
  }
  // Having no command is more than an error case: installUpdate also uses it to tell a tarball
  // from a package that dpkg or rpm installs.
  return std::nullopt;
}

std::string extensionFor(InstallSource source) {
  switch (source) {
    case InstallSource::kDeb:
      return ".deb";
    case InstallSource::kRpm:
      return ".rpm";
    case InstallSource::kTarball:
    case InstallSource::kUnknown:
      break;
  }
  return ".tar.gz";
}

}  // namespace

std::string sanitizeVersion(std::string_view version) {
  std::string name;
  for (std::size_t i = 0; i < version.size();) {
    if (isPlainNameChar(version[i])) {
      name += version[i++];
      continue;
    }
    name += '_';
    // Steps over at least one byte, so the loop always moves on. In "1.2/ä" the slash is one step
    // and the two bytes of "ä" are another, which gives "1.2__".
    i += std::max<std::size_t>(1, utf8SequenceLength(version, i));
  }
  return name;
}

Result<std::string> downloadPackage(const Context& ctx, const std::string& url,
                                    const std::string& userAgent, std::size_t maxBytes) {
  net::HttpClient client(net::ClientOptions{
      .timeout = kDownloadTimeout,
      .httpsRedirectsOnly = true,
      .userAgent = userAgent,
  });
  // The client stops taking body bytes at the cap while they arrive.
  auto response = client.get(
      ctx, net::Request{.url = url, .maxBodyBytes = std::min(maxBytes, kMaxPackageBytes)});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    std::string reason = response->reason;
    // A reason of nothing but white space counts as not sent. A 404 without one becomes "HTTP 404
    // Not Found"; if there is no standard phrase either, the text ends after the number with no
    // space behind it.
    if (trimSpace(reason).empty()) reason = net::standardReasonPhrase(response->status);
    std::string text = "HTTP " + std::to_string(response->status);
    if (!reason.empty()) text += " " + reason;
    return fail(std::move(text));
  }
  return std::move(response->body);
}

Status applyPackage(const Context& ctx, InstallSource source, const std::string& path,
                    const std::string& version, int installerOutputFd,
                    const InstallTarget& target) {
  // The tarball way starts no package manager, so installerOutputFd, the installer limit and the
  // process runner play no part in it.
  if (source == InstallSource::kTarball) {
    return replaceBinaryAt(ctx, path, target.executablePath, version);
  }
  const auto command = packageManagerCommand(source, path);
  // kTarball has returned above, so of the four sources only kUnknown arrives here without a
  // command.
  if (!command) {
    return fail("unbekannter Installationsweg: " + std::string(installSourceName(source)));
  }
  return runPackageManager(ctx, command->program, command->args, installerOutputFd,
                           target.installerLimit, target.runProcess);
}

void removeLeftovers(const Context& ctx, const InstallTarget& target) {
  removeLeftoverUpdateDirs(ctx);
  removeLeftoverCandidates(ctx, target.executablePath);
}

bool installUpdate(const Context& ctx, const UpdateManifest& manifest,
                   const InstallTarget& target) {
  const Log& log = target.log;
  // Texts from the download site and the installer's output reach the log with their control
  // characters escaped, so each message stays one line.
  const std::string version = escapeControl(manifest.version);
  if (net::urlScheme(manifest.url) != "https") {
    log.error("Update-URL ungültig oder nicht https: " + escapeControl(manifest.url) +
              " — Update abgebrochen.");
    return false;
  }
  // A missing size becomes -1 and fails the same test as a negative one. The sign is tested first,
  // so the cast to unsigned sees only values from 0 up, and the later casts to std::size_t rely on
  // that too.
  const std::int64_t size = manifest.size.value_or(-1);
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxPackageBytes) {
    log.error("Update-Paketgröße im Manifest ungültig: " + std::to_string(size) +
              " Bytes (höchstens " + std::to_string(kMaxPackageBytes) + ") — Update abgebrochen.");
    return false;
  }
  // One byte more than announced is enough to tell a longer package.
  auto data =
      downloadPackage(ctx, manifest.url, target.userAgent, static_cast<std::size_t>(size) + 1);
  if (!data) {
    log.error("Update-Download fehlgeschlagen: " + escapeControl(data.error().message));
    return false;
  }
  // With 1000 bytes announced, the download is capped at 1001. A longer package arrives as 1001
  // bytes and is reported as "mehr als 1000", because its full length is unknown; one of 900 bytes
  // is reported with its exact count.
  if (data->size() != static_cast<std::size_t>(size)) {
    log.error("Update-Paket hat " +
              (data->size() > static_cast<std::size_t>(size) ? "mehr als " + std::to_string(size)
                                                             : std::to_string(data->size())) +
              " Bytes statt der im Manifest genannten " + std::to_string(size) +
              " — Update abgebrochen.");
    return false;
  }
  // The digest is taken from the bytes in memory, and the same bytes are written below. Keep this
  // check ahead of the write, since the header promises that a package that does not match never
  // reaches the disk.
  const DigestCheck digest = sha256Matches(*data, manifest.sha256);
  if (!digest.match) {
    log.error("SHA-256 des heruntergeladenen Pakets passt nicht zum Manifest (erwartet " +
              escapeControl(manifest.sha256) + ", erhalten " + digest.actual +
              ") — Update abgebrochen.");
    return false;
  }
  // This one reading decides both the file name's ending and the way of installing, so the two
  // cannot disagree if the marker changes meanwhile.
  const InstallSource source = readInstallSource(target.markerPath);

  // Sweeps before this run's own directory exists, so the clean-up never meets the folder that is
  // about to be used.
  removeLeftovers(ctx, target);
  auto dir = UpdateDir::create();
  if (!dir) {
    log.error("Temp-Verzeichnis für das Update nicht anlegbar: " + dir.error().message);
    return false;
  }
  // Comes before the package is written, so the directory already has its owner-only mode when the
  // file appears in it.
  if (::chmod(dir->path().c_str(), 0700) != 0) {
    log.error("Temp-Verzeichnis nicht absicherbar: " +
              systemError("chmod " + dir->path(), errno).message);
    return false;
  }
  // Uses the manifest's own version, not the escaped log text. sanitizeVersion turns "/" into "_",
  // so the name stays a single component inside the directory.
  const std::string package = joinPath(
      dir->path(), "ombrelyte-client-" + sanitizeVersion(manifest.version) + extensionFor(source));
  if (auto s = writeFileAtomically(package, *data, 0600); !s) {
    log.error("Update-Paket nicht schreibbar: " + s.error().message);
    return false;
  }
  // The package is on disk now; a tarball's executable need not share memory with it.
  std::string().swap(*data);

  const std::string name(installSourceName(source));
  log.info("Update " + version + " wird installiert (" + name + ").");
  // The version is passed on unchanged because a tarball's executable must report exactly this
  // text; the escaped copy is for the log alone.
  if (auto s = applyPackage(ctx, source, package, manifest.version, dir->outputFd(), target); !s) {
    // After a cancellation, dpkg or rpm may still be at work, so the failed wait is no failed
    // installation and gets an INFO line. A tarball has no command and falls through to the ERROR
    // line even when cancelled.
    if (const auto command = packageManagerCommand(source, package); command && ctx.cancelled()) {
      log.info("Daemon endet — " + command->program + " installiert Update " + version +
               " allein zu Ende.");
      return false;
    }
    // The message can contain the installer's output, line breaks included, hence the escaping.
    log.error("Update-Installation fehlgeschlagen: " + escapeControl(s.error().message));
    return false;
  }
  log.info("Update " + version + " installiert.");
  return true;
}

}  // namespace ombrelyte::selfupdate
