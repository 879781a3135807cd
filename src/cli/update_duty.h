#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/systemd.h"
#include "selfupdate/install.h"

namespace ombrelyte::cli {

// Which daemon of the machine looks for new releases, so that one self-update serves the
// plain service and every instance: the plain service's daemon; while
// ombrelyte-client.service is neither enabled nor active, the first of `instances` (in their
// order, which is name order) whose unit is enabled or active; when systemd calls none of them
// so (or cannot be asked), the first of `instances`.
//
// Contract: the checking instance's name, or the empty text for the plain service (also when
// there are no instances). Asks systemctl at most twice per unit, plain service first.
std::string releaseChecker(const std::vector<std::string>& instances, const SystemctlRunner& run);

// An installer that, after `inner` installed a tarball release (the program replaced in
// place, with no package scripts to restart anything), restarts every other active unit of
// the program so that all of them run the new version; the own unit `ownUnit` ends by itself
// when the worker reports the installation. deb and rpm packages restart the units in their
// own scripts.
std::shared_ptr<selfupdate::Installer> restartingSiblings(
    std::shared_ptr<selfupdate::Installer> inner, std::string markerPath, std::string ownUnit,
    SystemctlRunner run, Log log);

// The active units of the program other than `ownUnit`, from one systemctl run; none when it
// gives no answer.
std::vector<std::string> activeSiblings(const std::string& ownUnit, const SystemctlRunner& run);

}  // namespace ombrelyte::cli
