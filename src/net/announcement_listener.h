#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "base/result.h"
#include "net/gateway_announcement.h"

namespace ombrelyte::net {

// An announcement that passed the source check, and the gateway that sent it.
struct HeardAnnouncement {
  Ipv4Bytes gateway;
  GatewayAnnouncement announcement;
};

// The gateways' announcements of a new external address, as they reach the LAN.
class AnnouncementListener {
 public:
  virtual ~AnnouncementListener() = default;

  // The descriptor that turns readable when datagrams wait to be taken.
  virtual int fd() const = 0;

  // Takes the waiting datagrams without blocking (a bounded number per call, so that a flood
  // cannot hold up the caller's other events; the descriptor stays readable for the rest).
  // Contract: returns, in arrival order, only the well-formed announcements (see
  // parseGatewayAnnouncement) sent from port 5351 of one of `gateways` that arrived on that
  // gateway's interface; everything else is dropped unseen, whatever the kernel's
  // reverse-path filter let in. Never fails: a read error ends the call like an empty socket.
  virtual std::vector<HeardAnnouncement> take(const std::set<Gateway>& gateways) = 0;
};

// The group and port that gateways announce to (RFC 6886, 3.2.1; RFC 6887, 8).
inline constexpr Ipv4Bytes kAnnouncementGroup{224, 0, 0, 1};
inline constexpr std::uint16_t kAnnouncementPort = 5350;

// Listens on UDP `group`:`port` (elsewhere only in tests), learning each datagram's arriving
// interface (IP_PKTINFO). The socket only receives: on Linux
// every multicast-capable interface is in the all-hosts group already, and nothing is sent.
// Other listeners on the same port are not disturbed (SO_REUSEADDR).
Result<std::unique_ptr<AnnouncementListener>> listenForAnnouncements(
    Ipv4Bytes group = kAnnouncementGroup, std::uint16_t port = kAnnouncementPort);

}  // namespace ombrelyte::net
