/*
 * Reads four files into one StatusFacts and answers from it which addresses, host name and address
 * families a status report should show. readStatusFacts does all the reading; the member functions
 * only choose among values already in memory, so they can be called in any order. Where this user
 * is refused a file, they fall back on what another file says.
 */
#include "cli/status_facts.h"

#include <cerrno>

#include "base/files.h"
#include "core/config_store.h"

namespace ombrelyte::cli {

FileAccess probeFile(const std::string& path) {
  const auto content = readBoundedFile(path, kMaxRecordFileBytes);
  if (content) return FileAccess::kRead;
  const int err = content.error().errnum;
  return err == EACCES || err == EPERM ? FileAccess::kUnreadable : FileAccess::kMissing;
}

const Config* StatusFacts::loadedConfig() const { return config && *config ? &**config : nullptr; }

std::optional<StatusFacts::Pushed> StatusFacts::pushed() const {
  // A missing cache takes this path too, so the result holds a value even then; the daemon's
  // status stands in only for a cache that is refused.
  if (cacheAccess != FileAccess::kUnreadable) return Pushed{.addresses = cache};
  if (daemon && (!daemon->lastIpv4.empty() || !daemon->lastIpv6.empty())) {
    return Pushed{.addresses = {.ipv4 = daemon->lastIpv4, .ipv6 = daemon->lastIpv6},
                  .fromDaemonStatus = true};
  }
  return std::nullopt;
}

std::optional<std::string> StatusFacts::recordHostname() const {
  if (const Config* c = loadedConfig()) return c->hostname;
  // A missing or broken configuration ends here with nothing; the fallbacks below serve only one
  // that this user may not read.
  if (configAccess != FileAccess::kUnreadable) return std::nullopt;
  if (daemon && !daemon->hostname.empty()) return daemon->hostname;
  if (record && !record->hostname.empty()) return record->hostname;
  // Configured, but this user cannot see for which name.
  return std::string();
}

FamilySwitches StatusFacts::shownFamilies() const {
  if (const Config* c = loadedConfig()) return {.ipv4 = c->enableIpv4, .ipv6 = c->enableIpv6};
  if (!record) return {};
  // "NXDOMAIN" and "NODATA" are non-empty answers, so such a family is still shown.
  return {.ipv4 = !record->ipv4.empty(), .ipv6 = !record->ipv6.empty()};
}

FamilySwitches StatusFacts::switchedOffFamilies() const {
  const Config* c = loadedConfig();
  if (!c) return {};
  return {.ipv4 = !c->enableIpv4, .ipv6 = !c->enableIpv6};
}

StatusFacts readStatusFacts(const Locations& locations) {
  StatusFacts facts;
  facts.configAccess = probeFile(locations.configFile());
  facts.config = ConfigStore(locations.configFile()).load();
  facts.cacheAccess = probeFile(locations.addressCacheFile());
  facts.cache = AddressCache(locations.addressCacheFile()).addresses();
  facts.statusAccess = probeFile(locations.statusFile());
  facts.daemon = StatusFile(locations.statusFile(), "").load();
  facts.recordAccess = probeFile(locations.recordCheckFile());
  facts.record = RecordCheckFile(locations.recordCheckFile()).load();
  return facts;
}

}  // namespace ombrelyte::cli
