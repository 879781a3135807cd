/*
 * Decides which of several client instances looks for new releases, and restarts the other running
 * ones after an update. releaseChecker picks one name by asking systemctl which units are in use.
 * SiblingRestart wraps another installer: once that has succeeded, it uses activeSiblings to find
 * the other units and asks systemd to restart them.
 */
#include "cli/update_duty.h"

#include <sstream>

#include "cli/instance.h"
#include "selfupdate/install_source.h"

namespace ombrelyte::cli {
namespace {

bool inUse(const std::string& unit, const SystemctlRunner& run) {
  // The prefix test also accepts "enabled-runtime". The second query runs only if the first does
  // not settle it.
  return systemctlQuery({"is-enabled", unit}, run).text.starts_with("enabled") ||
         systemctlQuery({"is-active", unit}, run).text == "active";
}

class SiblingRestart final : public selfupdate::Installer {
 public:
  SiblingRestart(std::shared_ptr<selfupdate::Installer> inner, std::string markerPath,
                 std::string ownUnit, SystemctlRunner run, Log log)
      : inner_(std::move(inner)),
        markerPath_(std::move(markerPath)),
        ownUnit_(std::move(ownUnit)),
        run_(std::move(run)),
        log_(std::move(log)) {}

  bool install(const Context& ctx, const selfupdate::UpdateManifest& manifest) override {
    // A failed install leaves the siblings running undisturbed.
    if (!inner_->install(ctx, manifest)) return false;
    // For every other install source the siblings are left alone here.
    if (selfupdate::readInstallSource(markerPath_) != selfupdate::InstallSource::kTarball) {
      return true;
    }
    const std::vector<std::string> siblings = activeSiblings(ownUnit_, run_);
    if (siblings.empty()) return true;
    // Without waiting: the restarts' jobs need nothing of this daemon, which ends next.
    std::vector<std::string> args{"--no-block", "try-restart"};
    std::string names;
    for (const std::string& unit : siblings) {
      args.push_back(unit);
      names += (names.empty() ? "" : ", ") + unit;
    }
    // The result of the restart request affects only the log: the install has already succeeded,
    // so true is returned either way.
    if (run_(args)) {
      log_.info("Neue Version auch für " + names + " — Neustart angestoßen.");
    } else {
      log_.error("Neustart von " + names +
                 " ließ sich nicht anstoßen; sie laufen mit der alten "
                 "Version weiter, bis sie neu starten.");
    }
    return true;
  }

  void removeLeftovers(const Context& ctx) override { inner_->removeLeftovers(ctx); }

 private:
  std::shared_ptr<selfupdate::Installer> inner_;
  std::string markerPath_;
  std::string ownUnit_;
  SystemctlRunner run_;
  Log log_;
};

}  // namespace

std::string releaseChecker(const std::vector<std::string>& instances, const SystemctlRunner& run) {
  // An empty result means that no named instance is chosen, either because there are none or
  // because the plain unit is in use.
  if (instances.empty() || inUse(std::string(kServiceUnit), run)) return {};
  for (const std::string& name : instances) {
    // The first instance in use wins. With "a" and "b" and only "b" active the result is "b"; with
    // neither in use it is "a", from the fallback below.
    if (inUse(serviceUnitOf(name), run)) return name;
  }
  return instances.front();
}

std::vector<std::string> activeSiblings(const std::string& ownUnit, const SystemctlRunner& run) {
  const std::optional<std::string> listed =
      run({"list-units", "--plain", "--no-legend", "--state=active", std::string(kServiceUnit),
           "ombrelyte-client@*.service"});
  std::vector<std::string> units;
  if (!listed) return units;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string unit;
    // Older systemctl versions mark units with a leading bullet even with --plain.
    while (words >> unit && !unit.starts_with("ombrelyte-client")) {
    }
    // The prefix is tested again because the loop also ends when the words run out, leaving unit
    // empty or holding some other word. The caller's own unit is left out, so a daemon does not
    // restart itself.
    if (unit.starts_with("ombrelyte-client") && unit.ends_with(".service") && unit != ownUnit) {
      units.push_back(unit);
    }
  }
  return units;
}

std::shared_ptr<selfupdate::Installer> restartingSiblings(
    std::shared_ptr<selfupdate::Installer> inner, std::string markerPath, std::string ownUnit,
    SystemctlRunner run, Log log) {
  return std::make_shared<SiblingRestart>(std::move(inner), std::move(markerPath),
                                          std::move(ownUnit), std::move(run), std::move(log));
}

}  // namespace ombrelyte::cli
