/*
 * Feeds hand-written gateway datagrams to parseGatewayAnnouncement and sample addresses to
 * isPrivateOrShared, and compares the answers with tables. The datagrams are hex strings that
 * fromHex turns into bytes; a row says whether they count as an announcement and which external
 * address they carry. Many rejected rows change a single field of an accepted one, so a wrong row
 * points at the rule that broke.
 */
#include "net/gateway_announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrelyte::net {
namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  // Two digits make one byte, so "0080" gives 0x00 and 0x80. The bound i + 1 < size() yields no
  // bytes for an empty string and drops an odd last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Case {
  const char* name;
  std::string hex;
  bool announcement;
  // Also empty for the accepted PCP rows: such a message counts although it yields no address.
  std::optional<Ipv4Bytes> externalAddress;
};

TEST(GatewayAnnouncementTest, OnlyWellFormedAnnouncementsCount) {
  const Case cases[] = {
      // What the gateway daemon of the tests multicast after its external address changed.
      {"NAT-PMP as sent", "0080000000000004cb007103", true, Ipv4Bytes{203, 0, 113, 3}},
      {"PCP ANNOUNCE as sent", "028000000000000000000003000000000000000000000000", true,
       std::nullopt},
      {"PCP reserved byte set", "028001000000000000000003000000000000000000000000", true,
       std::nullopt},
      {"NAT-PMP network failure", "0080000300000004cb007103", false, std::nullopt},
      {"NAT-PMP result in the high byte", "0080010000000004cb007103", false, std::nullopt},
      {"NAT-PMP request", "0000", false, std::nullopt},
      {"NAT-PMP mapping response", "0081000000000004cb007103", false, std::nullopt},
      {"NAT-PMP other version", "0180000000000004cb007103", false, std::nullopt},
      {"NAT-PMP cut short", "0080000000000004cb0071", false, std::nullopt},
      {"NAT-PMP with a trailing byte", "0080000000000004cb00710300", false, std::nullopt},
      {"PCP result not success", "028000020000000000000003000000000000000000000000", false,
       std::nullopt},
      {"PCP ANNOUNCE request", "020000000000000000000003000000000000000000000000", false,
       std::nullopt},
      {"PCP MAP response", "028100000000000000000003000000000000000000000000", false, std::nullopt},
      {"PCP other version", "018000000000000000000003000000000000000000000000", false,
       std::nullopt},
      {"PCP with an option", "02800000000000000000000300000000000000000000000001000000", false,
       std::nullopt},
      {"PCP cut short", "0280000000000000000000030000000000000000000000", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = fromHex(c.hex);
    const auto parsed = parseGatewayAnnouncement(bytes);
    // The first wrong row ends the test here; its name tells which one it was.
    ASSERT_EQ(parsed.has_value(), c.announcement) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->externalAddress, c.externalAddress) << c.name;
    }
  }
}

TEST(GatewayAnnouncementTest, PrivateAndSharedRangesAreToldApart) {
  const std::pair<Ipv4Bytes, bool> cases[] = {
      {{10, 0, 0, 1}, true},     {{9, 255, 255, 255}, false},  {{11, 0, 0, 0}, false},
      {{172, 16, 0, 1}, true},   {{172, 31, 255, 255}, true},  {{172, 15, 0, 1}, false},
      {{172, 32, 0, 1}, false},  {{192, 168, 1, 1}, true},     {{192, 169, 0, 1}, false},
      {{100, 64, 0, 1}, true},   {{100, 127, 255, 255}, true}, {{100, 63, 255, 255}, false},
      {{100, 128, 0, 0}, false}, {{203, 0, 113, 3}, false},    {{198, 51, 100, 7}, false},
  };
  for (const auto& [address, expected] : cases) {
    // The octets go through int because a byte-sized value would be streamed as a character.
    EXPECT_EQ(isPrivateOrShared(address), expected)
        << int{address[0]} << "." << int{address[1]} << "." << int{address[2]} << "."
        << int{address[3]};
  }
}

}  // namespace
}  // namespace ombrelyte::net
