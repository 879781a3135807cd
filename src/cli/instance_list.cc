/*
 * Builds the instance block of `status` as one string and leaves the printing to its caller. For
 * each name found below `base`, the two helpers read that instance's own configuration and status
 * file. Whatever is missing or unreadable becomes a short phrase in its place, so one broken
 * instance costs only its own words and the rest of the list still appears.
 */
#include "cli/instance_list.h"

#include "base/text.h"
#include "cli/status_format.h"
#include "core/config_store.h"
#include "core/status_file.h"

namespace ombrelyte::cli {
namespace {

std::string hostnameOf(const Locations& locations) {
  const auto loaded = ConfigStore(locations.configFile()).load();
  // Two layers: an error when loading failed, an empty optional when nothing is configured yet.
  if (!loaded) return "(Konfiguration nicht lesbar)";
  if (!*loaded) return "(noch nicht konfiguriert)";
  const std::string& hostname = (**loaded).hostname;
  return hostname.empty() ? "(kein Hostname)" : escapeControl(hostname);
}

std::string lastCycleOf(const Locations& locations) {
  const std::optional<DaemonStatus> status = StatusFile(locations.statusFile(), "").load();
  if (!status) return "kein Daemon-Status";
  // Appended piece by piece: GCC 12 at -O3 takes "[" + a temporary for an overlapping copy.
  std::string text = "[";
  text += escapeControl(status->state);
  text += "] ";
  text += formatTime(status->updatedAt);
  return text;
}

}  // namespace

std::string instanceList(const Locations& base) {
  const std::vector<std::string> names = base.instances();
  if (names.empty()) return {};
  std::string block = "Instanzen: " + base.instancesDir() + "\n";
  for (const std::string& name : names) {
    // Every listed name is one that forInstance takes.
    const Locations locations = *base.forInstance(name);
    block += "  " + name + ": " + hostnameOf(locations) + " — " + lastCycleOf(locations) + "\n";
  }
  return block;
}

}  // namespace ombrelyte::cli
