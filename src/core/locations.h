#pragma once

#include <string>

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
};

}  // namespace ombrelyte
