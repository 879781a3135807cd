#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "cli/app.h"
#include "cli/status_format.h"
#include "core/address_cache.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/record_check_file.h"
#include "core/status_file.h"

namespace ombrelyte::cli {

// Whether this user could read a file that `status` shows. Only a refused permission counts
// as unreadable, since only sudo mends it; every other failure reads as missing data.
enum class FileAccess { kMissing, kUnreadable, kRead };

FileAccess probeFile(const std::string& path);

// What `status` read, once, for the report and for its JSON form alike.
struct StatusFacts {
  // As the store loads it: an error, no file, or a configuration with its defaults.
  ConfigResult<std::optional<Config>> config = std::nullopt;
  FileAccess configAccess = FileAccess::kMissing;

  FileAccess cacheAccess = FileAccess::kMissing;
  PushedAddresses cache;

  FileAccess statusAccess = FileAccess::kMissing;
  std::optional<DaemonStatus> daemon;

  FileAccess recordAccess = FileAccess::kMissing;
  std::optional<RecordCheckRecord> record;

  // The configuration, when it loaded.
  const Config* loadedConfig() const;

  // The last pushed addresses: the cache's, or where this user cannot read the cache, those
  // the daemon's status names (the cache's after its last cycle); nothing where neither is
  // known.
  struct Pushed {
    PushedAddresses addresses;
    bool fromDaemonStatus = false;
  };
  std::optional<Pushed> pushed() const;

  // The host name whose record the DNS block shows: the configuration's; where this user may
  // not read it, the one the daemon ran with, else the record's own, else the empty text;
  // nothing without a configuration.
  std::optional<std::string> recordHostname() const;

  // The families whose records the DNS block shows: the configuration's switches; where it
  // cannot be read, the families the record holds answers for (the daemon checks only
  // enabled ones).
  FamilySwitches shownFamilies() const;
  // The families the configuration switches off; none where it cannot be read.
  FamilySwitches switchedOffFamilies() const;
};

// Reads the configuration, the address cache, the daemon's status and the record check's file.
StatusFacts readStatusFacts(const Locations& locations);

}  // namespace ombrelyte::cli
