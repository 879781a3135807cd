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

// Calls visit(gateway) for each next hop of an RTA_MULTIPATH payload that names one; stops at a
// next hop that runs past the end.
template <typename Visit>
void forEachNexthopGateway(std::span<const std::uint8_t> bytes, Visit visit) {
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(rtnexthop)) {
    const auto hop = readAt<rtnexthop>(bytes, offset);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > bytes.size() - offset) return;
    forEachAttribute(bytes.subspan(offset + sizeof(rtnexthop), hop.rtnh_len - sizeof(rtnexthop)),
                     [&](auto type, auto value) {
                       if (type == RTA_GATEWAY) visit(value);
                     });
    offset += std::min(align4(hop.rtnh_len), bytes.size() - offset);
  }
}

std::string bytesOf(std::span<const std::uint8_t> payload) {
  return std::string(payload.begin(), payload.end());
}

std::optional<std::uint32_t> u32Of(std::span<const std::uint8_t> payload) {
  if (payload.size() != sizeof(std::uint32_t)) return std::nullopt;
  return readAt<std::uint32_t>(payload, 0);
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
                     .outputInterface = 0,
                     .gateway = {},
                     .multipath = {}};
      const bool whole =
          forEachAttribute(payload.subspan(align4(sizeof(rtmsg))), [&](auto type, auto value) {
            if (type == RTA_TABLE) m.table = u32Of(value).value_or(m.table);
            if (type == RTA_PRIORITY) m.priority = u32Of(value).value_or(0);
            if (type == RTA_OIF) m.outputInterface = u32Of(value).value_or(0);
            if (type == RTA_GATEWAY || (type == RTA_VIA && m.gateway.empty())) {
              m.gateway = bytesOf(value);
            }
            if (type == RTA_MULTIPATH) m.multipath = bytesOf(value);
          });
      if (!whole) return tooShort();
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

// Each fixed part starts with the family, which stays AF_UNSPEC (zero): every family.
template <typename Body>
std::vector<std::uint8_t> dumpRequest(std::uint16_t type, std::uint32_t sequence) {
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
  if (addresses_.erase(key) == 0) return false;
  forgetRoutesThrough(m.interfaceIndex);
  return true;
}

bool NetworkChangeFilter::applyTemporary(const AddressKey& key, bool usable) {
  if (usable) {
    temporaries_.insert(key);
    return false;
  }
  // Unlike a stable address, a temporary one takes no route with it when it goes.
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
  RouteKey key{m.family, m.table, m.priority, m.outputInterface, m.gateway, m.multipath};
  if (m.removed) return defaultRoutes_.erase(key) > 0;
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
  const bool running = !m.removed && (m.flags & IFF_UP) != 0 && (m.flags & IFF_RUNNING) != 0;
  if (running) return runningLinks_.insert(m.interfaceIndex).second;
  if (runningLinks_.erase(m.interfaceIndex) > 0) forgetRoutesThrough(m.interfaceIndex);
  return false;
}

std::set<Ipv4Bytes> NetworkChangeFilter::ipv4Gateways() const {
  std::set<Ipv4Bytes> gateways;
  const auto add = [&](std::span<const std::uint8_t> gateway) {
    Ipv4Bytes address;
    if (gateway.size() != address.size()) return;
    std::copy(gateway.begin(), gateway.end(), address.begin());
    gateways.insert(address);
  };
  const auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const RouteKey& route : defaultRoutes_) {
    if (route.family != AF_INET) continue;
    add(bytes(route.gateway));
    forEachNexthopGateway(bytes(route.multipath), add);
  }
  return gateways;
}

void NetworkChangeFilter::forgetRoutesThrough(std::uint32_t interfaceIndex) {
  std::erase_if(defaultRoutes_,
                [&](const RouteKey& k) { return k.outputInterface == interfaceIndex; });
}

}  // namespace ombrelyte::net
