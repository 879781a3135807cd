#pragma once

#include <array>
#include <cstdint>

namespace ombrelyte::net {

// An IPv4 address in network byte order.
using Ipv4Bytes = std::array<std::uint8_t, 4>;

}  // namespace ombrelyte::net
