#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "net/ipv4_bytes.h"

namespace ombrelyte::net {

// What a gateway multicasts to its LAN when its external address changes: NAT-PMP's public
// address announcement (RFC 6886, 3.2.1) or PCP's unsolicited ANNOUNCE (RFC 6887, 14.1.3).
// Anyone on the LAN can send one, so it only ever says "look again", never what to push.
struct GatewayAnnouncement {
  // The external address a NAT-PMP gateway announced; PCP's ANNOUNCE names none.
  std::optional<Ipv4Bytes> externalAddress;
};

// The announcement in one datagram, or nothing for anything else.
//
// Contract: a NAT-PMP announcement is exactly 12 bytes (version 0, opcode 128, result 0); a PCP
// ANNOUNCE is exactly the 24 bytes of a response header (version 2, response bit with opcode 0,
// result 0). Other results (a gateway reports "network failure" that way), requests, other
// opcodes and lengths are not announcements. Never reads outside the datagram.
std::optional<GatewayAnnouncement> parseGatewayAnnouncement(std::span<const std::uint8_t> datagram);

// An address of the private ranges (10/8, 172.16/12, 192.168/16) or the shared range of
// carrier-grade NAT (100.64/10): a gateway with such an external address sits behind another
// NAT, and no peer on the internet sees that address.
bool isPrivateOrShared(const Ipv4Bytes& address);

}  // namespace ombrelyte::net
