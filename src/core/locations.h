#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrelyte {

// Where the program keeps its files. Resolved once, when the program starts; the two
// directories can be moved by OMBRELYTE_CONFIG_DIR and OMBRELYTE_STATE_DIR.
struct Locations {
  std::string configDir;
  std::string stateDir;

  // The environment variables' values without surrounding white space, or the defaults
  // (/etc/ombrelyte, /var/lib/ombrelyte) where they are empty or unset. Relative values stay
  // relative to the working directory.
  static Locations fromEnvironment();

  std::string configFile() const;
  std::string addressCacheFile() const;
  std::string statusFile() const;
  // The hooks the daemon runs: "hooks.d" in the configuration directory.
  std::string hooksDir() const;
  // What the last check of the host name's record at its authoritative name servers found.
  std::string recordCheckFile() const;
  // The release the self-update installed last, which no later manifest may go below.
  std::string installedReleaseFile() const;
  // What the self-update's last check of the release manifest found.
  std::string updateCheckFile() const;

  // The folder that holds one configuration directory per further instance.
  std::string instancesDir() const;
  // The directories of instance `name`: "instances/<name>" below both of these directories.
  // Contract: an error (a finished German sentence) for a name that isNameOfInstance refuses;
  // nothing is looked up on disk.
  Result<Locations> forInstance(std::string_view name) const;
  // The instances whose configuration directory exists below instancesDir(), in byte order of
  // their names; entries with names that no instance may have, and entries that are no
  // directories, are left out. None when the folder is missing or unreadable.
  std::vector<std::string> instances() const;
};

// Whether `name` may name an instance: the characters of a systemd unit name (ASCII letters
// and digits, ":", "_", ".", "-", and "\" for systemd-escape's \xNN forms), as the unit's %i
// passes them, at most 230 bytes so that the whole unit name stays within systemd's 255, and
// not beginning with ".", which rules out ".", ".." and hidden folders. No such name can leave
// the instances folder.
bool isNameOfInstance(std::string_view name);

}  // namespace ombrelyte
