/*
 * Checks address validation, normalization, parsing into bytes and the joining of two addresses
 * for display. One table feeds the same text to both validators and to normalizeIp(), so the three
 * must agree on what an address is. The remaining tests look at the byte layout and at empty
 * halves of a pair.
 */
#include "core/ip_address.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

// A row is either IPv4 or IPv6 with a canonical text, or neither with a null one; no row sets both
// flags.
struct AddrCase {
  const char* text;
  bool v4;
  bool v6;
  const char* canonical;  // nullptr: normalizeIp fails
};

const AddrCase kCases[] = {
    {"192.0.2.1", true, false, "192.0.2.1"},
    {"0.0.0.0", true, false, "0.0.0.0"},
    {"255.255.255.255", true, false, "255.255.255.255"},
    {"2001:DB8::1", false, true, "2001:db8::1"},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", false, true, "2001:db8::1"},
    {"::", false, true, "::"},
    {"::1", false, true, "::1"},
    {"1::", false, true, "1::"},
    {"1:2:3:4:5:6:7::", false, true, "1:2:3:4:5:6:7:0"},
    {"2001:db8:0:1:1:1:1:1", false, true, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
    {"2001:0:0:1:0:0:0:1", false, true, "2001:0:0:1::1"},           // the longest run
    {"2001:db8:0:0:1:0:0:1", false, true, "2001:db8::1:0:0:1"},     // the first of two equal
    {"::ffff:192.0.2.1", false, true, "::ffff:192.0.2.1"},
    {"::FFFF:c000:0201", false, true, "::ffff:192.0.2.1"},
    {"::192.0.2.1", false, true, "::c000:201"},
    {"64:ff9b::192.0.2.33", false, true, "64:ff9b::c000:221"},
    {"fe80::1%eth0", false, false, nullptr},
    {"fe80::1%", false, false, nullptr},
    {"192.168.001.1", false, false, nullptr},
    {"1.2.3", false, false, nullptr},
    {"1.2.3.4.5", false, false, nullptr},
    {"256.1.1.1", false, false, nullptr},
    {"1.2.3.", false, false, nullptr},
    {" 192.0.2.1", false, false, nullptr},
    {"192.0.2.1\n", false, false, nullptr},
    {"[::1]", false, false, nullptr},
    {"2001:db8::/32", false, false, nullptr},
    {"192.0.2.0/24", false, false, nullptr},
    {"", false, false, nullptr},
    {":::", false, false, nullptr},
    {"1::2::3", false, false, nullptr},
    {"1:2:3:4:5:6:7:8:9", false, false, nullptr},
    {"1:2:3:4:5:6:7", false, false, nullptr},
    {"1:2:3:4:5:6:7:8::", false, false, nullptr},
    {"12345::1", false, false, nullptr},
    {"g::1", false, false, nullptr},
    {":1::", false, false, nullptr},
    {"1::2:", false, false, nullptr},
    {"::ffff:192.0.2.01", false, false, nullptr},
    {"192.0.2.1::", false, false, nullptr},
    {"１.2.3.4", false, false, nullptr},
};

TEST(IpAddrTest, ValidatesAndNormalizes) {
  for (const AddrCase& c : kCases) {
    // Names the input in every failure of this round, since the expectations carry no message of
    // their own.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidIpv4(c.text), c.v4);
    EXPECT_EQ(isValidIpv6(c.text), c.v6);
    const auto normal = normalizeIp(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(normal.has_value());
    } else {
      ASSERT_TRUE(normal.has_value());
      EXPECT_EQ(*normal, c.canonical);
    }
  }
}

TEST(IpAddrTest, ParsesIntoFourOrSixteenBytes) {
  const auto v4 = parseAddr("192.0.2.1");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->is4);
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 1);
  // A mapped address stays a sixteen-byte IPv6 address: ten zero bytes, ff at 10 and 11, then the
  // IPv4 bytes from 12 to 15. Hence 192 is at index 12 and 1 at index 15.
  const auto mapped = parseAddr("::ffff:192.0.2.1");
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->is4);
  EXPECT_EQ(mapped->bytes[10], 0xff);
  EXPECT_EQ(mapped->bytes[12], 192);
  EXPECT_EQ(mapped->bytes[15], 1);
}

TEST(JoinAddressesTest, JoinsTheNonEmptyOnes) {
  // The separator appears only between two non-empty addresses, so a single one stands without a
  // stray " / ".
  EXPECT_EQ(joinAddresses("192.0.2.7", "2001:db8::7"), "192.0.2.7 / 2001:db8::7");
  EXPECT_EQ(joinAddresses("", "2001:db8::7"), "2001:db8::7");
  EXPECT_EQ(joinAddresses("192.0.2.7", ""), "192.0.2.7");
  EXPECT_EQ(joinAddresses("", ""), "");
}

}  // namespace
}  // namespace ombrelyte
