#include "net/network_change_filter.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace ombrelyte::net {

bool NetworkChangeFilter::enabled(std::uint8_t family) const {
  return (family == AF_INET && ipv4_) || (family == AF_INET6 && ipv6_);
}

bool NetworkChangeFilter::apply(const NetlinkMessage& message) {
  return std::visit(
      [this](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, AddressMessage>) return applyAddress(m);
        if constexpr (std::is_same_v<T, RouteMessage>) return applyRoute(m);
        if constexpr (std::is_same_v<T, LinkMessage>) return applyLink(m);
      },
      message);
}

namespace {

// Addresses no peer on the internet ever sees, whatever scope they were given.
bool isLocalOnly(std::uint8_t family, const std::string& a) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(a[i]); };
  if (family == AF_INET && a.size() == 4) {
    return byte(0) == 127 || (byte(0) == 169 && byte(1) == 254);
  }
  if (family == AF_INET6 && a.size() == 16) {
    const bool loopback = a == std::string(15, '\0') + '\1';
    return loopback || (byte(0) == 0xfe && (byte(1) & 0xc0) == 0x80);
  }
  return true;
}

}  // namespace

bool NetworkChangeFilter::applyAddress(const AddressMessage& m) {
  // The routes that had the address as their source went with it, and with the last address
  // of a link all of the link's routes; whatever the address was.
  if (m.removed && m.family == AF_INET && ipv4_) routesInDoubt_ = true;
  if (!enabled(m.family) || m.scope != RT_SCOPE_UNIVERSE) return false;
  if (loopbackLinks_.contains(m.interfaceIndex) || isLocalOnly(m.family, m.address)) return false;
  const auto key = std::make_tuple(m.family, m.interfaceIndex, m.address);
  // An address still in duplicate address detection (or failed it) is not in use yet.
  const bool usable = !m.removed && (m.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
  // The bit is IFA_F_SECONDARY in IPv4, where a secondary address counts like any other.
  if (m.family == AF_INET6 && (m.flags & IFA_F_TEMPORARY) != 0) {
    return applyTemporary(key, usable);
  }
  if (usable) return addresses_.insert(key).second;
  return addresses_.erase(key) > 0;
}

bool NetworkChangeFilter::applyTemporary(const AddressKey& key, bool usable) {
  if (usable) {
    temporaries_.insert(key);
    return false;
  }
  if (temporaries_.erase(key) == 0) return false;
  return std::ranges::none_of(addresses_, [&](const AddressKey& stable) {
    return std::get<0>(stable) == std::get<0>(key) && std::get<1>(stable) == std::get<1>(key);
  });
}

bool NetworkChangeFilter::applyRoute(const RouteMessage& m) {
  if (!enabled(m.family) || m.destinationLength != 0 || m.type != RTN_UNICAST ||
      m.table == RT_TABLE_LOCAL) {
    return false;
  }
  RouteKey key{m.family, m.table, m.priority, m.nexthops};
  if (m.removed) return defaultRoutes_.erase(key) > 0;
  if (dumpedRoutes_) dumpedRoutes_->insert(key);
  bool replaced = false;
  if (m.replaces) {
    replaced = std::erase_if(defaultRoutes_, [&](const RouteKey& k) {
                 return k.family == key.family && k.table == key.table &&
                        k.priority == key.priority && k != key;
               }) > 0;
  }
  return defaultRoutes_.insert(std::move(key)).second || replaced;
}

bool NetworkChangeFilter::applyLink(const LinkMessage& m) {
  if ((m.flags & IFF_LOOPBACK) != 0) {
    loopbackLinks_.insert(m.interfaceIndex);
    return false;
  }
  constexpr std::uint32_t kRunning = IFF_UP | IFF_RUNNING;
  const std::uint32_t state = m.removed ? 0 : m.flags & kRunning;
  // A link first seen has had no routes to lose.
  const std::uint32_t before = std::exchange(linkStates_[m.interfaceIndex], state);
  if (m.removed) linkStates_.erase(m.interfaceIndex);
  // A link that goes down or away takes its IPv4 routes along; one that loses its carrier
  // keeps them, but nothing promises that.
  if ((before & ~state) != 0 && ipv4_) routesInDoubt_ = true;
  return state == kRunning && before != kRunning;
}

void NetworkChangeFilter::beginIpv4RouteDump() {
  routesInDoubt_ = false;
  dumpedRoutes_.emplace();
}

bool NetworkChangeFilter::endIpv4RouteDump() {
  if (!dumpedRoutes_) return false;
  const std::set<RouteKey> dumped = std::move(*dumpedRoutes_);
  dumpedRoutes_.reset();
  return std::erase_if(defaultRoutes_, [&](const RouteKey& k) {
           return k.family == AF_INET && !dumped.contains(k);
         }) > 0;
}

std::set<Gateway> NetworkChangeFilter::ipv4Gateways() const {
  std::set<Gateway> gateways;
  for (const RouteKey& route : defaultRoutes_) {
    if (route.family != AF_INET) continue;
    for (const Nexthop& hop : route.nexthops) {
      Gateway gateway{.address = {}, .interfaceIndex = hop.interfaceIndex};
      if (hop.gateway.size() != gateway.address.size()) continue;
      std::copy(hop.gateway.begin(), hop.gateway.end(), gateway.address.begin());
      gateways.insert(gateway);
    }
  }
  return gateways;
}

}  // namespace ombrelyte::net
