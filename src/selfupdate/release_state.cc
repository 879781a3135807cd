#include "selfupdate/release_state.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "selfupdate/version.h"

namespace ombrelyte::selfupdate {
namespace {

// Small files: a record far larger than these is not ours.
constexpr std::size_t kMaxStateBytes = 4096;

std::optional<json::Object> readObject(const std::string& path) {
  auto content = readBoundedFile(path, kMaxStateBytes);
  if (!content) return std::nullopt;
  auto object = json::parseObject(*content);
  if (!object) return std::nullopt;
  return std::move(*object);
}

std::string quoted(std::string_view text) {
  // Appended rather than built with operator+: GCC 12 at -O3 takes "x" + s for an overlapping
  // copy and fails the build with -Wrestrict.
  std::string out = "\"";
  out += escapeControl(text);
  out += '"';
  return out;
}

}  // namespace

std::optional<InstalledRelease> InstalledReleaseFile::load() const {
  const auto object = readObject(path_);
  if (!object) return std::nullopt;
  InstalledRelease release{.serial = -1, .version = ""};
  if (!object->readInt64("serial", release.serial) ||
      !object->readString("version", release.version)) {
    return std::nullopt;
  }
  if (release.serial < 0 || !parseVersion(release.version)) return std::nullopt;
  return release;
}

Status InstalledReleaseFile::save(const InstalledRelease& release) const {
  json::ObjectWriter w(json::ObjectWriter::Style::kIndented);
  w.integer("serial", release.serial);
  w.string("version", release.version);
  return writeFileAtomically(path_, w.finish() + "\n", 0644);
}

std::optional<CheckRecord> CheckRecordFile::load() const {
  const auto object = readObject(path_);
  if (!object) return std::nullopt;
  CheckRecord record;
  if (!object->readTime("checkedAt", record.checkedAt) ||
      !object->readString("result", record.result)) {
    return std::nullopt;
  }
  return record;
}

void CheckRecordFile::save(const CheckRecord& record) const {
  json::ObjectWriter w(json::ObjectWriter::Style::kIndented);
  if (record.checkedAt) w.string("checkedAt", formatRfc3339(*record.checkedAt));
  w.string("result", record.result);
  (void)writeFileAtomically(path_, w.finish() + "\n", 0644);
}

ReleaseJudgement judgeRelease(const UpdateManifest& manifest, const InstallationFacts& facts,
                              const ZonedTime& now, const std::optional<InstalledRelease>& last,
                              const Log& log) {
  const auto refuse = [](std::string reason) {
    return ReleaseJudgement{.verdict = ReleaseVerdict::kRefused, .reason = std::move(reason)};
  };
  // Each check below compares exact words: a signed manifest for another installation is a
  // package that this one must not install.
  if (manifest.product != kProductName || manifest.source != facts.source ||
      manifest.arch != facts.arch) {
    const std::string named =
        quoted(manifest.product) + ", " + quoted(manifest.source) + ", " + quoted(manifest.arch);
    log.error("Update-Manifest gilt nicht für diese Installation (" + named + " statt \"" +
              std::string(kProductName) + "\", \"" + facts.source + "\", \"" + facts.arch +
              "\") — nichts wird installiert.");
    return refuse("abgelehnt: gilt für " + named);
  }
  const std::string expires = formatRfc3339(*manifest.expires);
  if (manifest.expires->utc <= now.utc) {
    log.warn("Update-Manifest ist seit " + expires +
             " abgelaufen — der Hersteller hat es nicht erneuert; nichts wird installiert.");
    return refuse("abgelehnt: abgelaufen seit " + expires);
  }
  if (last && *manifest.serial < last->serial) {
    const std::string serials =
        std::to_string(*manifest.serial) + " statt mindestens " + std::to_string(last->serial);
    log.warn("Update-Manifest ist älter als das zuletzt installierte (Seriennummer " + serials +
             ") — nichts wird installiert.");
    return refuse("abgelehnt: Seriennummer " + serials);
  }
  const std::string version = escapeControl(manifest.version);
  if (last && parseVersion(manifest.version) && isNewerVersion(manifest.version, last->version)) {
    log.warn("Update-Manifest nennt Version " + version + ", älter als die zuletzt installierte " +
             last->version + " — ein wiederholtes altes Manifest; nichts wird installiert.");
    return refuse("abgelehnt: Version " + version + " älter als die installierte " + last->version);
  }
  const std::string valid = "Manifest gültig bis " + expires + ", Version " + version;
  if (!isNewerVersion(facts.currentVersion, manifest.version)) {
    return ReleaseJudgement{.verdict = ReleaseVerdict::kNotNewer, .reason = valid};
  }
  return ReleaseJudgement{.verdict = ReleaseVerdict::kInstall, .reason = valid};
}

}  // namespace ombrelyte::selfupdate
