#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "selfupdate/manifest.h"

namespace ombrelyte::selfupdate {

// The release that the self-update last installed: a later manifest may not go below it.
struct InstalledRelease {
  std::int64_t serial = 0;
  std::string version;
};

// Keeps InstalledRelease in a small file of its own in the state directory.
class InstalledReleaseFile {
 public:
  explicit InstalledReleaseFile(std::string path) : path_(std::move(path)) {}

  // Contract: nothing when the file is missing, unreadable, larger than a record file may
  // be, or not a record with a serial of at least 0 and a version; a broken file counts as no
  // release installed yet, so it never blocks a valid update.
  std::optional<InstalledRelease> load() const;
  // Writes the record in one step (mode 0644).
  Status save(const InstalledRelease& release) const;

 private:
  std::string path_;
};

// What the worker found at its last check, for the status report.
struct CheckRecord {
  std::optional<ZonedTime> checkedAt;
  std::string result;
};

// Keeps CheckRecord in a small file of its own in the state directory.
class CheckRecordFile {
 public:
  explicit CheckRecordFile(std::string path) : path_(std::move(path)) {}

  // Nothing when the file is missing or broken.
  std::optional<CheckRecord> load() const;
  // Writes the record in one step (mode 0644); a failure only costs the status report its
  // line, so it is not reported.
  void save(const CheckRecord& record) const;

 private:
  std::string path_;
};

// The facts of this installation that a manifest must name.
struct InstallationFacts {
  // The install source and architecture words, as in the manifest's file name.
  std::string source;
  std::string arch;
  // The running program's version.
  std::string currentVersion;
};

inline constexpr std::string_view kProductName = "ombrelyte-client";

enum class ReleaseVerdict {
  // Newer than the running program and fit to be installed.
  kInstall,
  // Valid, but not newer than the running program: the usual case, silent.
  kNotNewer,
  // Refused; the reason has been logged.
  kRefused,
};

struct ReleaseJudgement {
  ReleaseVerdict verdict = ReleaseVerdict::kRefused;
  // Why, for the status report.
  std::string reason;
};

// Judges a manifest whose signature verified and which decoded complete, in this order:
// product, source and architecture (ERROR when they are another installation's); expiry
// (WARN); serial below the last installed one's (WARN); version below the last installed one
// (a replayed manifest, WARN); then not newer than the running program (silent). Each refusal
// logs exactly one line.
ReleaseJudgement judgeRelease(const UpdateManifest& manifest, const InstallationFacts& facts,
                              const ZonedTime& now, const std::optional<InstalledRelease>& last,
                              const Log& log);

}  // namespace ombrelyte::selfupdate
