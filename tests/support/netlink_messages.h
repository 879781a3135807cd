/*
 * Assembles rtnetlink messages in plain byte vectors. append() lays down fixed structs,
 * appendAttribute() puts type-length-value attributes behind them, and message() sets the header
 * in front of the finished body. addr(), route() and link() follow that order and return one
 * complete message. No state is kept between calls and each piece ends on a four-byte boundary, so
 * results can be concatenated to imitate a buffer holding several messages.
 */
#pragma once

// Netlink messages as the kernel sends them, built byte by byte for the tests of what reads
// them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ombrelyte::test {

using Bytes = std::vector<std::uint8_t>;

// Copies the object's bytes in host order, as netlink expects, so T has to be trivially copyable.
template <typename T>
void append(Bytes& out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
  // Rounds the length up to a multiple of four with zero bytes: 5 becomes 8, and 8 stays 8.
  out.resize((out.size() + 3) & ~std::size_t{3});
}

inline void appendAttribute(Bytes& out, std::uint16_t type, const Bytes& payload) {
  // The length counts the 4-byte attribute header and the payload but not the padding added below:
  // 8 for an IPv4 address, 20 for an IPv6 one.
  append(out, rtattr{.rta_len = static_cast<std::uint16_t>(sizeof(rtattr) + payload.size()),
                     .rta_type = type});
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize((out.size() + 3) & ~std::size_t{3});
}

// One netlink message: the header, then the fixed part and the attributes in `body`.
inline Bytes message(std::uint16_t type, const Bytes& body, std::uint16_t flags = 0) {
  Bytes out;
  // The length covers header and body: an IPv4 message from addr() has 8 bytes of ifaddrmsg and
  // three 8-byte attributes, so 16 + 32 = 48.
  append(out, nlmsghdr{.nlmsg_len = static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()),
                       .nlmsg_type = type,
                       .nlmsg_flags = flags,
                       .nlmsg_seq = 0,
                       .nlmsg_pid = 0});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result is in network byte order, 4 bytes for IPv4 and 16 for IPv6, so its size also tells
// the family.
inline Bytes ipBytes(const char* text) {
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return Bytes(buf, buf + 4);
  EXPECT_EQ(inet_pton(AF_INET6, text, buf), 1) << text;
  return Bytes(buf, buf + 16);
}

inline Bytes u32(std::uint32_t v) {
  Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// IPv6 text has at least two colons and dotted IPv4 has none, so one search decides.
inline std::uint8_t familyOf(const char* text) {
  return std::strchr(text, ':') ? AF_INET6 : AF_INET;
}

// An address message as `ip addr` makes the kernel send it.
inline Bytes addr(bool add, const char* ip, std::uint32_t index = 2,
                  std::uint8_t scope = RT_SCOPE_UNIVERSE, std::uint32_t flags = IFA_F_PERMANENT) {
  Bytes body;
  append(body, ifaddrmsg{.ifa_family = familyOf(ip),
                         .ifa_prefixlen = 24,
                         .ifa_flags = static_cast<std::uint8_t>(flags),
                         .ifa_scope = scope,
                         .ifa_index = index});
  appendAttribute(body, IFA_ADDRESS, ipBytes(ip));
  if (familyOf(ip) == AF_INET) appendAttribute(body, IFA_LOCAL, ipBytes(ip));
  // ifa_flags above has only 8 bits; this attribute carries all 32. A flag of 0x100 is 0 there and
  // survives only here.
  appendAttribute(body, IFA_FLAGS, u32(flags));
  return message(add ? RTM_NEWADDR : RTM_DELADDR, body);
}

// A route message; a default route unless `dstLength` says otherwise.
inline Bytes route(bool add, const char* gateway, std::uint32_t oif = 2, std::uint8_t dstLength = 0,
                   std::uint16_t flags = 0, std::uint32_t table = RT_TABLE_MAIN,
                   std::uint8_t type = RTN_UNICAST) {
  Bytes body;
  append(body, rtmsg{.rtm_family = familyOf(gateway),
                     .rtm_dst_len = dstLength,
                     .rtm_src_len = 0,
                     .rtm_tos = 0,
                     .rtm_table = static_cast<std::uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC),
                     .rtm_protocol = RTPROT_BOOT,
                     .rtm_scope = RT_SCOPE_UNIVERSE,
                     .rtm_type = type,
                     .rtm_flags = 0});
  // The header's table field is 8 bits wide, so a table such as 1000 appears there as
  // RT_TABLE_UNSPEC and its number stands only in this attribute; the main table appears in both.
  appendAttribute(body, RTA_TABLE, u32(table));
  appendAttribute(body, RTA_GATEWAY, ipBytes(gateway));
  appendAttribute(body, RTA_OIF, u32(oif));
  appendAttribute(body, RTA_PRIORITY, u32(100));
  return message(add ? RTM_NEWROUTE : RTM_DELROUTE, body, flags);
}

inline Bytes link(std::uint32_t index, std::uint32_t flags, bool removed = false) {
  Bytes body;
  append(body, ifinfomsg{.ifi_family = AF_UNSPEC,
                         .__ifi_pad = 0,
                         .ifi_type = 1,
                         .ifi_index = static_cast<int>(index),
                         .ifi_flags = flags,
                         .ifi_change = 0});
  return message(removed ? RTM_DELLINK : RTM_NEWLINK, body);
}

}  // namespace ombrelyte::test
