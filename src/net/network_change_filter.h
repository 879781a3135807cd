#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "net/ipv4_bytes.h"
#include "net/netlink.h"

namespace ombrelyte::net {

// Keeps the machine's global addresses, default routes and running links as the messages
// describe them, and tells which message changed something that can move the public address:
// a global address of an enabled family that appeared or went, a default route of an enabled
// family that appeared, went or changed, a link that came up. What merely re-announces the
// known (new lifetimes of an address, a route refreshed by a router advertisement) and what
// is local (loopback, link-local, tentative addresses, deprecation) changes nothing.
//
// Temporary IPv6 addresses (privacy extensions) come and go beside the stable address of their
// prefix, which is the one discovery asks to be seen with; so a new one never counts, and one
// that goes counts only where its interface holds no stable global address. There the kernel
// has to take a temporary address as the source, and the one that went may be the one last
// published. A new temporary address beside it changes nothing that needs a cycle now: the
// published one stays valid until it goes, and that counts.
//
// The kernel drops IPv4 routes without a message when their link goes down or away, when the
// link loses its last address and when the address they name as their source goes (it keeps
// them on a carrier loss and when another address goes; IPv6 announces what it drops). After
// such messages the filter is in doubt about its IPv4 routes until its owner feeds it a dump of
// them between beginIpv4RouteDump and endIpv4RouteDump.
class NetworkChangeFilter {
 public:
  NetworkChangeFilter(bool ipv4, bool ipv6) : ipv4_(ipv4), ipv6_(ipv6) {}

  // Takes the message into the kept state; true when it changed something that counts.
  bool apply(const NetlinkMessage& message);

  // Whether IPv4 routes may have gone without a message since the last dump of them began.
  bool routesInDoubt() const { return routesInDoubt_; }
  // The route messages applied from here to endIpv4RouteDump include a dump of the IPv4 routes.
  void beginIpv4RouteDump();
  // Forgets the IPv4 default routes that the dump did not show; true when there were such (a
  // route that went counts, however the filter learnt it). Routes that the dump merely repeats
  // count as the repeated messages they are: not at all.
  bool endIpv4RouteDump();

  // The gateways of the IPv4 default routes it keeps, next hops of multipath routes included;
  // none while IPv4 is off.
  std::set<Gateway> ipv4Gateways() const;

 private:
  using AddressKey = std::tuple<std::uint8_t, std::uint32_t, std::string>;

  bool enabled(std::uint8_t family) const;
  bool applyAddress(const AddressMessage& m);
  bool applyTemporary(const AddressKey& key, bool usable);
  bool applyRoute(const RouteMessage& m);
  bool applyLink(const LinkMessage& m);

  struct RouteKey {
    std::uint8_t family;
    std::uint32_t table;
    std::uint32_t priority;
    std::vector<Nexthop> nexthops;
    bool operator==(const RouteKey&) const = default;
    // Spelt out: not every standard library compares vectors with <=>.
    bool operator<(const RouteKey& o) const {
      return std::tie(family, table, priority, nexthops) <
             std::tie(o.family, o.table, o.priority, o.nexthops);
    }
  };

  bool ipv4_;
  bool ipv6_;
  // The global addresses in use, stable ones and temporary IPv6 ones apart; each keyed by
  // family, interface and address.
  std::set<AddressKey> addresses_;
  std::set<AddressKey> temporaries_;
  std::set<RouteKey> defaultRoutes_;
  // The default routes a dump showed (and those announced meanwhile), while one is read.
  std::optional<std::set<RouteKey>> dumpedRoutes_;
  bool routesInDoubt_ = false;
  // IFF_UP and IFF_RUNNING of each link but the loopback ones.
  std::map<std::uint32_t, std::uint32_t> linkStates_;
  std::set<std::uint32_t> loopbackLinks_;
};

}  // namespace ombrelyte::net
