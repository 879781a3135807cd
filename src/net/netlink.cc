#include "net/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

namespace ombrelyte::net {
namespace {

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Reads a T from the bytes at `offset`, which the caller has checked hold one; memcpy, as
// nothing promises the buffer's alignment.
template <typename T>
T readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Calls visit(type, payload) for each attribute in `bytes`; false when one runs past the end.
template <typename Visit>
bool forEachAttribute(std::span<const std::uint8_t> bytes, Visit visit) {
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(rtattr)) {
    const auto attr = readAt<rtattr>(bytes, offset);
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > bytes.size() - offset) return false;
    visit(static_cast<std::uint16_t>(attr.rta_type & NLA_TYPE_MASK),
          bytes.subspan(offset + sizeof(rtattr), attr.rta_len - sizeof(rtattr)));
    offset += std::min(align4(attr.rta_len), bytes.size() - offset);
  }
  return true;
}

std::string bytesOf(std::span<const std::uint8_t> payload) {
  return std::string(payload.begin(), payload.end());
}

std::optional<std::uint32_t> u32Of(std::span<const std::uint8_t> payload) {
  if (payload.size() != sizeof(std::uint32_t)) return std::nullopt;
  return readAt<std::uint32_t>(payload, 0);
}

// Takes a route's gateway from one of its attributes; RTA_GATEWAY wins over RTA_VIA.
void takeGateway(std::uint16_t type, std::span<const std::uint8_t> value, std::string& gateway) {
  if (type == RTA_GATEWAY || (type == RTA_VIA && gateway.empty())) gateway = bytesOf(value);
}

// The next hops of an RTA_MULTIPATH payload, up to one that runs past the end.
std::vector<Nexthop> nexthopsOf(std::span<const std::uint8_t> bytes) {
  std::vector<Nexthop> hops;
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(rtnexthop)) {
    const auto hop = readAt<rtnexthop>(bytes, offset);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > bytes.size() - offset) break;
    Nexthop nexthop{.gateway = {}, .interfaceIndex = static_cast<std::uint32_t>(hop.rtnh_ifindex)};
    forEachAttribute(bytes.subspan(offset + sizeof(rtnexthop), hop.rtnh_len - sizeof(rtnexthop)),
                     [&](auto type, auto value) { takeGateway(type, value, nexthop.gateway); });
    hops.push_back(std::move(nexthop));
    offset += std::min(align4(hop.rtnh_len), bytes.size() - offset);
  }
  return hops;
}

// The message of one header's payload; nothing for a kind other than the three, an error
// for a payload shorter than its fixed part or with a broken attribute.
Result<std::optional<NetlinkMessage>> parseMessage(const nlmsghdr& header,
                                                   std::span<const std::uint8_t> payload) {
  const auto tooShort = [] { return fail("Netlink-Nachricht unvollständig"); };
  switch (header.nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (payload.size() < sizeof(ifaddrmsg)) return tooShort();
      const auto ifa = readAt<ifaddrmsg>(payload, 0);
      AddressMessage m{.removed = header.nlmsg_type == RTM_DELADDR,
                       .family = ifa.ifa_family,
                       .interfaceIndex = ifa.ifa_index,
                       .scope = ifa.ifa_scope,
                       .flags = ifa.ifa_flags,
                       .address = {}};
      std::string local;
      const bool whole =
          forEachAttribute(payload.subspan(align4(sizeof(ifaddrmsg))), [&](auto type, auto value) {
            if (type == IFA_ADDRESS) m.address = bytesOf(value);
            if (type == IFA_LOCAL) local = bytesOf(value);
            if (type == IFA_FLAGS) m.flags = u32Of(value).value_or(m.flags);
          });
      if (!whole) return tooShort();
      // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
      if (!local.empty()) m.address = std::move(local);
      return NetlinkMessage(std::move(m));
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (payload.size() < sizeof(rtmsg)) return tooShort();
      const auto rtm = readAt<rtmsg>(payload, 0);
      RouteMessage m{.removed = header.nlmsg_type == RTM_DELROUTE,
                     .replaces = (header.nlmsg_flags & NLM_F_REPLACE) != 0,
                     .family = rtm.rtm_family,
                     .destinationLength = rtm.rtm_dst_len,
                     .type = rtm.rtm_type,
                     .table = rtm.rtm_table,
                     .priority = 0,
                     .nexthops = {}};
      Nexthop single;
      const bool whole =
          forEachAttribute(payload.subspan(align4(sizeof(rtmsg))), [&](auto type, auto value) {
            if (type == RTA_TABLE) m.table = u32Of(value).value_or(m.table);
            if (type == RTA_PRIORITY) m.priority = u32Of(value).value_or(0);
            if (type == RTA_OIF) single.interfaceIndex = u32Of(value).value_or(0);
            takeGateway(type, value, single.gateway);
            if (type == RTA_MULTIPATH) m.nexthops = nexthopsOf(value);
          });
      if (!whole) return tooShort();
      if (m.nexthops.empty()) m.nexthops.push_back(std::move(single));
      return NetlinkMessage(std::move(m));
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (payload.size() < sizeof(ifinfomsg)) return tooShort();
      const auto ifi = readAt<ifinfomsg>(payload, 0);
      return NetlinkMessage(LinkMessage{.removed = header.nlmsg_type == RTM_DELLINK,
                                        .interfaceIndex = static_cast<std::uint32_t>(ifi.ifi_index),
                                        .flags = ifi.ifi_flags});
    }
    default:
      return std::optional<NetlinkMessage>();
  }
}

// Each fixed part starts with the family; AF_UNSPEC (zero) asks for every family.
template <typename Body>
std::vector<std::uint8_t> dumpRequest(std::uint16_t type, std::uint32_t sequence,
                                      std::uint8_t family = AF_UNSPEC) {
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  std::vector<std::uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  bytes[sizeof(nlmsghdr)] = family;
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> netlinkDumpRequest(NetlinkTable table, std::uint32_t sequence) {
  switch (table) {
    case NetlinkTable::kLinks:
      return dumpRequest<ifinfomsg>(RTM_GETLINK, sequence);
    case NetlinkTable::kAddresses:
      return dumpRequest<ifaddrmsg>(RTM_GETADDR, sequence);
    case NetlinkTable::kRoutes:
      return dumpRequest<rtmsg>(RTM_GETROUTE, sequence);
    case NetlinkTable::kIpv4Routes:
      return dumpRequest<rtmsg>(RTM_GETROUTE, sequence, AF_INET);
  }
  std::unreachable();
}

Result<NetlinkDatagram> parseNetlinkDatagram(std::span<const std::uint8_t> datagram) {
  NetlinkDatagram result;
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    const auto header = readAt<nlmsghdr>(datagram, offset);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) {
      return fail("Netlink-Nachricht unvollständig");
    }
    const auto payload =
        datagram.subspan(offset + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
    if (header.nlmsg_type == NLMSG_DONE) {
      result.done = true;
    } else if (header.nlmsg_type == NLMSG_ERROR) {
      if (payload.size() < sizeof(int)) return fail("Netlink-Nachricht unvollständig");
      // Zero is an acknowledgement; anything else the negated error number.
      if (const int error = readAt<int>(payload, 0); error != 0) {
        const long number = -static_cast<long>(error);
        const std::string reason = number > 0 && number <= INT_MAX
                                       ? std::strerror(static_cast<int>(number))
                                       : "Fehlernummer " + std::to_string(number);
        return fail("Netlink meldet Fehler: " + reason);
      }
    } else {
      auto message = parseMessage(header, payload);
      if (!message) return std::unexpected(message.error());
      if (*message) result.messages.push_back(std::move(**message));
    }
    offset += std::min(align4(header.nlmsg_len), datagram.size() - offset);
  }
  return result;
}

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
