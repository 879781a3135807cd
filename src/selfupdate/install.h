#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "selfupdate/install_source.h"
#include "selfupdate/manifest.h"
#include "selfupdate/package_manager.h"
#include "selfupdate/tarball.h"

namespace ombrelyte::selfupdate {

// Where an installation takes its facts from; the program gives the real ones, tests point
// them at their own files and servers.
struct InstallTarget {
  // INFO and ERROR lines of the installation.
  Log log;
  // The install-source marker, read again right before each installation.
  std::string markerPath;
  // The program a tarball replaces, symbolic links resolved at installation.
  std::string executablePath;
  std::chrono::milliseconds installerLimit = kPackageManagerLimit;
  // Sent with the package download.
  std::string userAgent;
  // How dpkg and rpm are run.
  ProcessRunner runProcess = ombrelyte::runProcess;
};

// Downloads, verifies and installs the package one manifest names.
//
// Contract: true only when the installation succeeded. Every failure is logged once at ERROR
// and gives false; a package whose byte count differs from the manifest's size, or whose
// SHA-256 differs from the manifest's, is never written and never run. The
// update directory (0700, under TMPDIR or /tmp) and the package in it are gone when it
// returns, whatever the outcome, unless dpkg or rpm still runs: a cancellation ends only the
// wait for them (one INFO line), and their folder stays until a later call or daemon start
// finds them gone. What earlier runs left behind is removed first (see removeLeftovers).
bool installUpdate(const Context& ctx, const UpdateManifest& manifest, const InstallTarget& target);

// Removes what earlier installations into `target` left behind when their daemon was stopped
// or killed: update folders whose installer has ended (removeLeftoverUpdateDirs) and the
// temporary executables beside the program that no candidate runs from any more
// (removeLeftoverCandidates). Returns within a moment of the cancellation of `ctx`; the rest
// waits for the next call.
void removeLeftovers(const Context& ctx, const InstallTarget& target);

// What the self-update worker installs a release with.
class Installer {
 public:
  virtual ~Installer() = default;
  // True only when the release was installed; failures are the installer's to report.
  virtual bool install(const Context& ctx, const UpdateManifest& manifest) = 0;
  // Removes what earlier installations left behind; ends soon after `ctx` is cancelled.
  virtual void removeLeftovers(const Context& ctx) = 0;
};

// Installs with installUpdate into one target.
class PackageInstaller final : public Installer {
 public:
  explicit PackageInstaller(InstallTarget target) : target_(std::move(target)) {}
  bool install(const Context& ctx, const UpdateManifest& manifest) override {
    return installUpdate(ctx, manifest, target_);
  }
  void removeLeftovers(const Context& ctx) override { selfupdate::removeLeftovers(ctx, target_); }

 private:
  InstallTarget target_;
};

// The body of a 200 answer to a GET of `url`, at most `maxBytes` and at most kMaxPackageBytes
// (a longer one is cut there). A fresh client with a 300-second total time-out, whose
// redirects may only lead to https. Any other status is the error "HTTP " + code + " " +
// reason phrase (the standard phrase when the server sent none).
Result<std::string> downloadPackage(const Context& ctx, const std::string& url,
                                    const std::string& userAgent,
                                    std::size_t maxBytes = kMaxPackageBytes);

// Installs the package file the way `source` says: dpkg or rpm (their output into
// `installerOutputFd`), or replacing the executable, which must report `version` first.
Status applyPackage(const Context& ctx, InstallSource source, const std::string& path,
                    const std::string& version, int installerOutputFd, const InstallTarget& target);

// Each character other than an ASCII letter, digit, "-" or "." becomes one "_" (a character
// of several bytes, and each byte that is not UTF-8, becomes one "_"); nothing is trimmed.
std::string sanitizeVersion(std::string_view version);

}  // namespace ombrelyte::selfupdate
