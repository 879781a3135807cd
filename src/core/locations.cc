/*
 * Derives the program's file paths from a pair of base directories and lists the instances below
 * them. fromEnvironment supplies the first pair, forInstance makes another pair further down, and
 * the path methods work alike on either. isNameOfInstance guards both forInstance and instances(),
 * so a listed name is one that forInstance accepts.
 */
#include "core/locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace ombrelyte {
namespace {

// "ombrelyte-client@" and ".service" take 25 of a unit name's 255 bytes.
constexpr std::size_t kMaxInstanceName = 230;

// A variable that holds only white space counts as unset. The result is a copy, because later
// changes to the environment may invalidate what getenv returned.
std::string dirFromEnv(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  const std::string_view v = value == nullptr ? std::string_view() : trimSpace(value);
  return std::string(v.empty() ? fallback : v);
}

// The ranges are spelled out, so the answer does not depend on the locale, and the bytes of a
// non-ASCII letter fail.
bool isInstanceByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.' || c == '-' || c == '\\';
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
std::string Locations::instancesDir() const { return joinPath(configDir, "instances"); }

bool isNameOfInstance(std::string_view name) {
  // The test for emptiness must come first, since front() on an empty view is undefined.
  return !name.empty() && name.size() <= kMaxInstanceName && name.front() != '.' &&
         std::ranges::all_of(name, isInstanceByte);
}

Result<Locations> Locations::forInstance(std::string_view name) const {
  if (!isNameOfInstance(name)) {
    return fail("Ungültiger Instanzname: „" + escapeControl(name) +
                "“ — erlaubt sind Buchstaben, Ziffern und : _ . - \\ (höchstens " +
                std::to_string(kMaxInstanceName) + " Zeichen, nicht mit . am Anfang).");
  }
  // With the default directories, "cam" gives /etc/ombrelyte/instances/cam and
  // /var/lib/ombrelyte/instances/cam.
  return Locations{.configDir = joinPath(instancesDir(), std::string(name)),
                   .stateDir = joinPath(joinPath(stateDir, "instances"), std::string(name))};
}

std::vector<std::string> Locations::instances() const {
  std::vector<std::string> names;
  const UniqueFd folder(::open(instancesDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return names;
  const UniqueDir dir = listDirectoryAt(folder.get());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    struct stat st {};
    // The name test comes first and spares "." and ".." the lookup. fstatat without flags follows
    // symbolic links, so a link to a directory counts and a dangling one is skipped.
    if (!isNameOfInstance(name) || ::fstatat(folder.get(), entry->d_name, &st, 0) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    // The name has to be copied, as the next readdir may overwrite the entry.
    names.emplace_back(name);
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace ombrelyte
