#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "cli/announcement_budget.h"
#include "net/announcement_listener.h"

namespace ombrelyte::cli {

// The daemon's ear for its gateways' announcements of a new external address. An
// announcement can only bring a cycle forward: the address still comes from the echo
// endpoints, and nothing a gateway says is ever pushed.
class AnnouncementSource {
 public:
  using Listen = std::function<Result<std::unique_ptr<net::AnnouncementListener>>()>;
  using Time = AnnouncementBudget::Time;

  // At most this many cycles an hour start from announcements, whoever sends them.
  static constexpr std::size_t kCyclesPerHour = 6;

  // Opens the listener; when that fails, one WARN line, and the source hears nothing for the
  // rest of its life.
  AnnouncementSource(Log log, const Listen& listen);

  // The descriptor to wait on; -1 when nothing is heard.
  int fd() const;

  // Takes the waiting announcements (see AnnouncementListener::take for which pass). Returns
  // the gateway of the first that counts: a PCP ANNOUNCE, or a NAT-PMP announcement of another
  // address than `confirmedIpv4` (the one the echo endpoints last confirmed), while the budget
  // allows a cycle at `now`. The first time a gateway announces a private or shared address,
  // one INFO line says so.
  std::optional<net::Ipv4Bytes> take(const std::set<net::Gateway>& gateways,
                                     std::string_view confirmedIpv4, Time now);

  // A cycle that an announcement of `gateway` brought forward starts at `now`: its INFO line,
  // and one cycle off the budget.
  void cycleBroughtForward(const net::Ipv4Bytes& gateway, Time now);

 private:
  Log log_;
  std::unique_ptr<net::AnnouncementListener> listener_;
  AnnouncementBudget budget_{kCyclesPerHour, std::chrono::hours(1)};
  std::set<net::Ipv4Bytes> toldPrivate_;
};

}  // namespace ombrelyte::cli
