#include "net/gateway_announcement.h"

namespace ombrelyte::net {
namespace {

constexpr std::size_t kNatPmpBytes = 12;
constexpr std::uint8_t kNatPmpVersion = 0;
// The response (128) to opcode 0, the public address request.
constexpr std::uint8_t kNatPmpPublicAddressResponse = 128;

constexpr std::size_t kPcpHeaderBytes = 24;
constexpr std::uint8_t kPcpVersion = 2;
// The response bit with opcode 0, ANNOUNCE.
constexpr std::uint8_t kPcpAnnounceResponse = 0x80;

}  // namespace

std::optional<GatewayAnnouncement> parseGatewayAnnouncement(
    std::span<const std::uint8_t> datagram) {
  if (datagram.size() == kNatPmpBytes && datagram[0] == kNatPmpVersion &&
      datagram[1] == kNatPmpPublicAddressResponse && datagram[2] == 0 && datagram[3] == 0) {
    // Bytes 4 to 7 hold the gateway's epoch, which says nothing about the address.
    return GatewayAnnouncement{.externalAddress =
                                   Ipv4Bytes{datagram[8], datagram[9], datagram[10], datagram[11]}};
  }
  // Byte 2 is reserved; lifetime, epoch and the reserved rest say nothing about the address.
  if (datagram.size() == kPcpHeaderBytes && datagram[0] == kPcpVersion &&
      datagram[1] == kPcpAnnounceResponse && datagram[3] == 0) {
    return GatewayAnnouncement{.externalAddress = std::nullopt};
  }
  return std::nullopt;
}

bool isPrivateOrShared(const Ipv4Bytes& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xc0) == 64);
}

}  // namespace ombrelyte::net
