#pragma once

#include <array>
#include <cstdint>
#include <tuple>

namespace ombrelyte::net {

// An IPv4 address in network byte order.
using Ipv4Bytes = std::array<std::uint8_t, 4>;

// A gateway of an IPv4 default route and the interface the route leads out through: its
// announcements count only when they arrive there.
struct Gateway {
  Ipv4Bytes address{};
  std::uint32_t interfaceIndex = 0;
  bool operator==(const Gateway&) const = default;
  // Spelt out: not every standard library compares arrays with <=>.
  bool operator<(const Gateway& other) const {
    return std::tie(address, interfaceIndex) < std::tie(other.address, other.interfaceIndex);
  }
};

}  // namespace ombrelyte::net
