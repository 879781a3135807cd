#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ombrelyte::net {

// The rtnetlink messages about addresses, routes and links, reduced to what decides whether
// the machine's public address may have moved.

// RTM_NEWADDR or RTM_DELADDR.
struct AddressMessage {
  bool removed = false;
  std::uint8_t family = 0;
  std::uint32_t interfaceIndex = 0;
  std::uint8_t scope = 0;
  // IFA_F_* flags, from IFA_FLAGS where the kernel sends it (it holds more than the header).
  std::uint32_t flags = 0;
  // The interface's own address (IFA_LOCAL, else IFA_ADDRESS) in network byte order.
  std::string address;
};

// Where a route leads: a gateway (RTA_GATEWAY, or RTA_VIA with its family in front; none for a
// route straight out of the interface) and the output interface.
struct Nexthop {
  std::string gateway;
  std::uint32_t interfaceIndex = 0;
  auto operator<=>(const Nexthop&) const = default;
};

// RTM_NEWROUTE or RTM_DELROUTE.
struct RouteMessage {
  bool removed = false;
  // NLM_F_REPLACE: the route took the place of another with the same destination and metric.
  bool replaces = false;
  std::uint8_t family = 0;
  std::uint8_t destinationLength = 0;
  std::uint8_t type = 0;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
  // One for a plain route, those of RTA_MULTIPATH for a multipath one. Their flags (a hop's
  // link down, say) are left out: they come and go with the link, the route stays the same.
  std::vector<Nexthop> nexthops;
};

// RTM_NEWLINK or RTM_DELLINK.
struct LinkMessage {
  bool removed = false;
  std::uint32_t interfaceIndex = 0;
  // IFF_* flags.
  std::uint32_t flags = 0;
};

using NetlinkMessage = std::variant<AddressMessage, RouteMessage, LinkMessage>;

// One datagram read from an rtnetlink socket.
struct NetlinkDatagram {
  // The address, route and link messages in it; every other kind is left out.
  std::vector<NetlinkMessage> messages;
  // It ends a dump (NLMSG_DONE).
  bool done = false;
};

// The messages of one datagram; an error for one that is cut short or malformed, or that
// carries the kernel's error answer (NLMSG_ERROR with an error number).
Result<NetlinkDatagram> parseNetlinkDatagram(std::span<const std::uint8_t> datagram);

// The kernel's tables that a dump request reads whole, in every family but for kIpv4Routes.
enum class NetlinkTable { kLinks, kAddresses, kRoutes, kIpv4Routes };

// A request for the whole of `table`: the header and the fixed part of the table's own kind.
// The kernel reads attributes from where that kind's fixed part ends, so a fixed part of
// another size leaves it bytes it warns about in its log (or, under strict checking, refuses
// the request).
std::vector<std::uint8_t> netlinkDumpRequest(NetlinkTable table, std::uint32_t sequence);

}  // namespace ombrelyte::net
