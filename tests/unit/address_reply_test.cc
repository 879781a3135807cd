/*
 * Feeds captured DNS replies to the reader and to the check of who is speaking. readAddressReply()
 * turns a reply into addresses or the name an alias leads to, while replyStanding() tells whether
 * the reply speaks for the zone. The captures are kept as hex text, which reply() turns into bytes
 * for both.
 */
#include "net/address_reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrelyte::net {
namespace {

// Replies as an authoritative server (knot) sent them for names of dyn.example, in hex.
std::vector<unsigned char> reply(std::string_view hex) {
  // Two digits make one byte, so "cb00" gives 0xcb and 0x00. A lone last digit would be dropped,
  // and std::stoi throws where a pair does not start with a hex digit.
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

constexpr std::string_view kHomeA =
    "12348400000100010000000004686f6d650364796e076578616d706c650000010001c00c000100010000003c0004cb"
    "007109";
constexpr std::string_view kBothAaaa =
    "12348400000100010000000004626f74680364796e076578616d706c6500001c0001c00c001c000100000e100010"
    "20010db8000000000000000000000008";
constexpr std::string_view kAliasToHomeA =
    "12348400000100020000000005616c6961730364796e076578616d706c650000010001c00c000500010000003c00"
    "0704686f6d65c012c02f000100010000003c0004cb007109";
constexpr std::string_view kFarToOtherZone =
    "123484000001000100000000036661720364796e076578616d706c650000010001c00c000500010000003c000c03"
    "777777056f74686572c014";
constexpr std::string_view kHomeAaaaNoData =
    "12348400000100000001000004686f6d650364796e076578616d706c6500001c0001c011000600010000003c0027"
    "036e7331c0110a686f73746d6173746572c0110000000200000e1000000258000151800000003c";

TEST(ReadAddressReplyTest, AddressesAliasesAndEmptyAnswersAsTheServerSentThem) {
  struct Case {
    std::string name;
    AddressType type;
    std::string asked;
    std::string_view hex;
    // The addresses come first, then the name an alias leads to when the reply does not resolve
    // it.
    AddressReply want;
  };
  // An alias that the reply itself resolves gives the address and no name; one that leads out of
  // the zone gives the name and no address. A name without a record of the type is an empty
  // result, not an error.
  const Case cases[] = {
      {"an A record", AddressType::kA, "home.dyn.example", kHomeA, {{"203.0.113.9"}, ""}},
      {"an AAAA record in canonical form",
       AddressType::kAaaa,
       "both.dyn.example",
       kBothAaaa,
       {{"2001:db8::8"}, ""}},
      {"an alias within the zone, resolved in the same reply",
       AddressType::kA,
       "alias.dyn.example",
       kAliasToHomeA,
       {{"203.0.113.9"}, ""}},
      {"an alias out of the zone: where it leads",
       AddressType::kA,
       "far.dyn.example",
       kFarToOtherZone,
       {{}, "www.other.example"}},
      {"no record of the type", AddressType::kAaaa, "home.dyn.example", kHomeAaaaNoData, {}},
  };
  for (const Case& c : cases) {
    const auto bytes = reply(c.hex);
    const auto read = readAddressReply(c.type, c.asked, bytes);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.want) << c.name;
  }
}

// What servers that do not hold a zone sent: knot holding dyn.example, asked below a delegation
// back to itself, and a resolver that recurses whatever the RD bit says (unbound, allow_setrd).
constexpr std::string_view kReferral =
    "12348000000100000001000104686f6d65037375620364796e076578616d706c650000010001c01100020001000000"
    "3c0006036e7331c015c032000100010000003c00047f000001";
constexpr std::string_view kResolverA =
    "12348180000100010000000004686f6d650364796e076578616d706c650000010001c00c000100010000003c0004cb"
    "007109";
constexpr std::string_view kResolverNxdomain =
    "12348183000100000001000004676f6e650364796e076578616d706c650000010001c011000600010000003c002703"
    "6e7331c0110a686f73746d6173746572c0110000000200000e1000000258000151800000003c";
// Differs from kResolverNxdomain in the flag bytes of the header alone, so the two must be told
// apart by those.
constexpr std::string_view kNxdomain =
    "12348403000100000001000004676f6e650364796e076578616d706c650000010001c011000600010000003c002703"
    "6e7331c0110a686f73746d6173746572c0110000000200000e1000000258000151800000003c";

TEST(ReplyStandingTest, OnlyTheAaBitMakesAReplyTheZones) {
  // kHomeA and kResolverA carry the same question and answer and differ just in the header's
  // flags, so the standing cannot be judged by the content. NXDOMAIN with the zone's SOA is no
  // proof either when a resolver sends it.
  const struct {
    std::string name;
    std::string_view hex;
    ReplyStanding want;
  } cases[] = {
      {"an address from the zone's server", kHomeA, ReplyStanding::kAuthoritative},
      {"no record of the type, from the zone's server", kHomeAaaaNoData,
       ReplyStanding::kAuthoritative},
      {"NXDOMAIN from the zone's server", kNxdomain, ReplyStanding::kAuthoritative},
      {"a referral", kReferral, ReplyStanding::kReferral},
      {"the same address from a resolver", kResolverA, ReplyStanding::kNotAuthoritative},
      {"NXDOMAIN from a resolver, with the zone's SOA", kResolverNxdomain,
       ReplyStanding::kNotAuthoritative},
      {"less than a header", kHomeA.substr(0, 22), ReplyStanding::kNotAuthoritative},
  };
  // The row cut to 22 hex digits holds 11 bytes, one short of the 12 of a DNS header, and must
  // count as not authoritative rather than be read past its end.
  for (const auto& c : cases) EXPECT_EQ(replyStanding(reply(c.hex)), c.want) << c.name;
}

TEST(ReadAddressReplyTest, ATruncatedOrEmptyReplyIsAnError) {
  const auto bytes = reply(kHomeA);
  // Size 0 is no reply at all, 5 ends inside the 12-byte header, and the last leaves 48 of 50
  // bytes, cutting the answer's record short. The span keeps the reader to the given size although
  // the buffer goes on behind it.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, bytes.size() - 2}) {
    EXPECT_FALSE(
        readAddressReply(AddressType::kA, "home.dyn.example", std::span(bytes.data(), size)))
        << size;
  }
}

}  // namespace
}  // namespace ombrelyte::net
