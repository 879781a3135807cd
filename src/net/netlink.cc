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

// The negated error number a kernel message carries, as a sentence; zero is an
// acknowledgement and never gets here.
std::string netlinkError(int error) {
  const long number = -static_cast<long>(error);
  const std::string reason = number > 0 && number <= INT_MAX
                                 ? std::strerror(static_cast<int>(number))
                                 : "Fehlernummer " + std::to_string(number);
  return "Netlink meldet Fehler: " + reason;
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
    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
      // An error message always carries its code; the end of a dump carries the dump's result
      // where the kernel gives one (a dump that failed part way ends with its error).
      if (payload.size() < sizeof(int)) {
        if (header.nlmsg_type == NLMSG_ERROR) return fail("Netlink-Nachricht unvollständig");
      } else if (const int error = readAt<int>(payload, 0); error != 0) {
        return fail(netlinkError(error));
      }
      if (header.nlmsg_type == NLMSG_DONE) result.done = true;
    } else {
      auto message = parseMessage(header, payload);
      if (!message) return std::unexpected(message.error());
      if (*message) result.messages.push_back(std::move(**message));
    }
    offset += std::min(align4(header.nlmsg_len), datagram.size() - offset);
  }
  return result;
}

}  // namespace ombrelyte::net
