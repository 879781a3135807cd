#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrelyte {

// A parsed IP address: 4 bytes for an IPv4 address, 16 for an IPv6 address (also for the
// IPv4-mapped form ::ffff:a.b.c.d, which stays an IPv6 address).
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  bool is4 = false;
};

// Parses dotted-decimal IPv4 (four fields 0-255, no leading zeros) or an IPv6 text form
// (groups of 1-4 hex digits, at most one "::", optionally a dotted IPv4 tail).
//
// Contract: anything else fails, also surrounding blanks, brackets, prefix lengths and any
// zone suffix ("%eth0"), which no part of the system accepts.
std::optional<IpAddr> parseAddr(std::string_view text);

// A plain IPv4 text; ::ffff:192.0.2.1 is not one.
bool isValidIpv4(std::string_view text);
// An IPv6 text, IPv4-mapped and IPv4-compatible forms included.
bool isValidIpv6(std::string_view text);

// The canonical text: dotted decimal for IPv4, the RFC 5952 form for IPv6 (lower case, no
// leading zeros, the first longest run of two or more zero groups as "::"), and
// "::ffff:" plus dotted decimal for IPv4-mapped addresses. Nothing when parseAddr fails.
std::optional<std::string> normalizeIp(std::string_view text);

// The non-empty addresses, IPv4 first, joined by " / "; "" when both are empty.
std::string joinAddresses(std::string_view ipv4, std::string_view ipv6);

}  // namespace ombrelyte
