#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "core/address_cache.h"
#include "core/announcement_source.h"
#include "core/cycle_schedule.h"
#include "net/network_watch.h"

namespace ombrelyte {

// What brings the daemon's cycles forward: the kernel's network watch and, beside it, the
// gateways' announcements, whose source check needs the watch's default routes. A watch that
// fails is dropped with one WARN line, and the announcements with it, so that a broken socket
// can never keep the wait from sleeping; the interval goes on as without a watch.
//
// Contract, per cycle: cycleStarts(reason) as the cycle starts, cycleEnded(pushed) once it
// ended, nothing in between. Between cycles the wait watches fds() and, whenever one turned
// readable, calls takeChange(). Each call returns at once; none blocks.
class NetworkChanges {
 public:
  // An opened watch, the reason it could not open (one WARN line), or a null one: nothing
  // watched, without a word.
  using Watch = Result<std::unique_ptr<net::NetworkWatch>>;

  // `listen` (empty: no announcements heard) is called once, and only with an opened watch.
  NetworkChanges(Log log, const Clock& clock, Watch watch,
                 const AnnouncementSource::Listen& listen);

  // The descriptors to wait on; -1 for what is not watched.
  std::array<WaitFd, 2> fds() const;

  // Takes what the kernel and the gateways announced since the last call; true when a change
  // that counts was among it. A watch that fails to read is dropped here (see above).
  bool takeChange();

  // A cycle starts for `reason`. It sees everything announced up to now, so that is taken
  // and counts for no later cycle. A change-started cycle logs its INFO line: the gateway's,
  // naming the first whose announcement counted since the last cycle (one cycle off the
  // hourly budget), or the kernel's.
  void cycleStarts(CycleReason reason);

  // The cycle ended, leaving `pushed` as the addresses the service has: a gateway that
  // announces the IPv4 address among them again has nothing new to say.
  void cycleEnded(const PushedAddresses& pushed);

 private:
  void warn(const Error& error) const;

  Log log_;
  const Clock& clock_;
  std::unique_ptr<net::NetworkWatch> watch_;
  std::optional<AnnouncementSource> announcements_;
  // The gateway of the first announcement that counted since the last cycle started.
  std::optional<net::Ipv4Bytes> announcedBy_;
  std::string confirmedIpv4_;
};

}  // namespace ombrelyte
