#include "core/locations.h"

#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "base/text.h"

namespace ombrelyte {
namespace {

std::string dirFromEnv(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  const std::string_view v = value == nullptr ? std::string_view() : trimSpace(value);
  return std::string(v.empty() ? fallback : v);
}

}  // namespace

Locations Locations::fromEnvironment() {
  return Locations{.configDir = dirFromEnv("OMBRELYTE_CONFIG_DIR", "/etc/ombrelyte"),
                   .stateDir = dirFromEnv("OMBRELYTE_STATE_DIR", "/var/lib/ombrelyte")};
}

std::string Locations::configFile() const { return joinPath(configDir, "config.json"); }
std::string Locations::addressCacheFile() const { return joinPath(stateDir, "ipstate.json"); }
std::string Locations::statusFile() const { return joinPath(stateDir, "status.json"); }
std::string Locations::hooksDir() const { return joinPath(configDir, "hooks.d"); }
std::string Locations::recordCheckFile() const { return joinPath(stateDir, "dnscheck.json"); }
std::string Locations::installedReleaseFile() const {
  return joinPath(stateDir, "update-release.json");
}
std::string Locations::updateCheckFile() const { return joinPath(stateDir, "update-check.json"); }

}  // namespace ombrelyte
