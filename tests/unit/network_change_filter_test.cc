/*
 * Checks which rtnetlink announcements a NetworkChangeFilter counts as a change, and which IPv4
 * gateways and doubts it holds afterwards. The tests build raw datagrams with the support helpers,
 * run them through parseNetlinkDatagram and hand the parsed message to apply, so the parser has to
 * accept them first. The filter remembers what it was told: a step's expected answer rests on the
 * steps before it, so steps can't be reordered and cases don't share a filter. The last test also
 * brackets route messages with beginIpv4RouteDump and endIpv4RouteDump, which settles a doubt left
 * by an earlier step.
 */
#include "net/network_change_filter.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <set>
#include <vector>

#include "net/netlink.h"
#include "support/netlink_messages.h"

namespace ombrelyte::net {
namespace {

using test::addr;
using test::append;
using test::appendAttribute;
using test::Bytes;
using test::ipBytes;
using test::link;
using test::message;
using test::route;
using test::u32;

// Both bits are needed: the link cases send IFF_UP alone for an interface that is switched on but
// has no carrier, and that must not count as up.
constexpr std::uint32_t kUp = IFF_UP | IFF_RUNNING;
// A privacy address as the kernel announces it.
constexpr std::uint32_t kTemporary = IFA_F_TEMPORARY;

// Feeds the steps to one filter (IPv4 and IPv6 on unless the case says otherwise); the
// answer of each step is what the case expects.
struct Step {
  // Holds exactly one message; the loop below asserts this before it applies the first one.
  Bytes datagram;
  // The return value expected from apply for this datagram, given the steps already applied.
  bool counts;
};
// The two switches go to the filter's constructor. They stand last with defaults so that a case
// for both families needs just a name and steps.
struct Case {
  const char* name;
  std::vector<Step> steps;
  bool ipv4 = true;
  bool ipv6 = true;
};

// The least obvious rule concerns temporary IPv6 addresses: one that appears doesn't count, and
// one that goes counts only while its interface has no stable address. Traced on interface 2: a1
// goes with no stable address there and counts, although interface 3 has one; once 2001:db8::6 is
// there, a2 goes unnoticed; after ::6 has gone, a4 counts again.
TEST(NetworkChangeFilterTest, CountsWhatCanMoveThePublicAddressAndNothingElse) {
  const Case cases[] = {
      {"a global address appears, is re-announced with new lifetimes, goes",
       {{addr(true, "198.51.100.7"), true},
        {addr(true, "198.51.100.7"), false},
        {addr(false, "198.51.100.7"), true},
        {addr(false, "198.51.100.7"), false}}},
      {"the same address on another interface is another address",
       {{addr(true, "2001:db8::5"), true}, {addr(true, "2001:db8::5", 3), true}}},
      {"deprecation only re-announces",
       {{addr(true, "2001:db8::5"), true},
        {addr(true, "2001:db8::5", 2, RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED), false}}},
      {"tentative until duplicate address detection ends; a failed one never counts",
       {{addr(true, "2001:db8::6", 2, RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE), false},
        {addr(true, "2001:db8::6"), true},
        {addr(true, "2001:db8::7", 2, RT_SCOPE_UNIVERSE, IFA_F_DADFAILED), false}}},
      {"temporary addresses come and go beside a stable one; a new prefix's stable one counts",
       {{addr(true, "2001:db8::5"), true},
        {addr(true, "2001:db8::a1", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(true, "2001:db8::a1", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(true, "2001:db8::a2", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(true, "2001:db8::a1", 2, RT_SCOPE_UNIVERSE, kTemporary | IFA_F_DEPRECATED), false},
        {addr(false, "2001:db8::a1", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(true, "2001:db8:2::5"), true},
        {addr(true, "2001:db8:2::a3", 2, RT_SCOPE_UNIVERSE, kTemporary), false}}},
      {"without a stable address on its interface, a temporary one that goes counts",
       {{addr(true, "2001:db8::5", 3), true},
        {addr(true, "2001:db8::a1", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(true, "2001:db8::a2", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(false, "2001:db8::a1", 2, RT_SCOPE_UNIVERSE, kTemporary), true},
        {addr(false, "2001:db8::a1", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(true, "2001:db8::a3", 2, RT_SCOPE_UNIVERSE, kTemporary | IFA_F_TENTATIVE), false},
        {addr(false, "2001:db8::a3", 2, RT_SCOPE_UNIVERSE, kTemporary | IFA_F_TENTATIVE), false},
        {addr(true, "2001:db8::6"), true},
        {addr(false, "2001:db8::a2", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(true, "2001:db8::a4", 2, RT_SCOPE_UNIVERSE, kTemporary), false},
        {addr(false, "2001:db8::6"), true},
        {addr(false, "2001:db8::a4", 2, RT_SCOPE_UNIVERSE, kTemporary), true}}},
      {"in IPv4 the same flag marks a secondary address, which counts like any other",
       {{addr(true, "198.51.100.7"), true},
        {addr(true, "198.51.100.8", 2, RT_SCOPE_UNIVERSE, IFA_F_SECONDARY), true},
        {addr(false, "198.51.100.8", 2, RT_SCOPE_UNIVERSE, IFA_F_SECONDARY), true}}},
      {"link scope, loopback and link-local addresses are local",
       {{addr(true, "fe80::1", 2, RT_SCOPE_LINK), false},
        {addr(true, "fe80::2"), false},
        {addr(true, "169.254.3.4"), false},
        {addr(true, "127.0.0.2", 1, RT_SCOPE_HOST), false},
        {link(1, kUp | IFF_LOOPBACK), false},
        {addr(true, "203.0.113.9", 1), false}}},
      {"a disabled family's addresses and routes do not count",
       {{addr(true, "2001:db8::5"), false}, {route(true, "2001:db8::1"), false}},
       true,
       false},
      {"default routes: new, refreshed, another gateway beside, replaced, removed",
       {{route(true, "192.0.2.1"), true},
        {route(true, "192.0.2.1"), false},
        {route(true, "192.0.2.254"), true},
        {route(true, "192.0.2.1", 2, 0, NLM_F_REPLACE), true},
        {route(true, "192.0.2.254"), true},
        {route(false, "192.0.2.254"), true},
        {route(false, "192.0.2.254"), false}}},
      {"other routes: not the default, the local table, not unicast",
       {{route(true, "192.0.2.1", 2, 24), false},
        {route(true, "192.0.2.1", 2, 0, 0, RT_TABLE_LOCAL), false},
        {route(true, "192.0.2.1", 2, 0, 0, RT_TABLE_MAIN, RTN_UNREACHABLE), false},
        {route(true, "192.0.2.1", 2, 0, 0, 51820), true}}},
      {"a link counts when it comes up, not when it goes down or is seen again",
       {{link(3, IFF_UP), false},
        {link(3, kUp), true},
        {link(3, kUp), false},
        {link(3, IFF_UP), false},
        {link(3, kUp), true},
        {link(3, 0, true), false}}},
  };
  for (const Case& c : cases) {
    // A fresh filter per case, because an address left over from one case would turn its first
    // announcement in the next into a repeat.
    NetworkChangeFilter filter(c.ipv4, c.ipv6);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto parsed = parseNetlinkDatagram(c.steps[i].datagram);
      ASSERT_TRUE(parsed) << c.name << " step " << i << ": " << parsed.error().message;
      // Stops here unless there is one message: index 0 is read next, and a datagram of a type the
      // parser skips would leave the list empty.
      ASSERT_EQ(parsed->messages.size(), 1u) << c.name << " step " << i;
      // The call also updates the filter, so it must run exactly once per step. A mismatch doesn't
      // stop the case, so later steps may fail merely as a consequence.
      EXPECT_EQ(filter.apply(parsed->messages[0]), c.steps[i].counts) << c.name << " step " << i;
    }
  }
}

// A default route over next hops, each a gateway (an empty text: a hop without one) and the
// interface it leads out through.
Bytes multipathRoute(bool add, const std::vector<std::pair<const char*, int>>& nexthops,
                     unsigned char hopFlags = 0) {
  // Collects the payload of RTA_MULTIPATH: one rtnexthop after the other, with a hop's own
  // attributes directly behind it.
  Bytes hops;
  for (const auto& [gateway, interfaceIndex] : nexthops) {
    Bytes attributes;
    if (*gateway != '\0') appendAttribute(attributes, RTA_GATEWAY, ipBytes(gateway));
    // The length covers the hop's header and its attributes, so the attributes are built first.
    // With an IPv4 gateway that is 8 + 8 = 16 bytes, without one just the 8 of the header; a
    // reader finds the next hop by this number.
    append(hops,
           rtnexthop{.rtnh_len = static_cast<unsigned short>(sizeof(rtnexthop) + attributes.size()),
                     .rtnh_flags = hopFlags,
                     .rtnh_hops = 0,
                     .rtnh_ifindex = interfaceIndex});
    hops.insert(hops.end(), attributes.begin(), attributes.end());
  }
  Bytes body;
  // The fixed part must precede the attributes. Destination length 0 makes this a default route,
  // and the main table and unicast type keep it among the routes the filter counts.
  append(body, rtmsg{.rtm_family = AF_INET,
                     .rtm_dst_len = 0,
                     .rtm_src_len = 0,
                     .rtm_tos = 0,
                     .rtm_table = RT_TABLE_MAIN,
                     .rtm_protocol = RTPROT_BOOT,
                     .rtm_scope = RT_SCOPE_UNIVERSE,
                     .rtm_type = RTN_UNICAST,
                     .rtm_flags = 0});
  // The table goes in as 32 bits as well, since rtm_table has only 8 and could not hold a number
  // such as the 51820 used in other cases.
  appendAttribute(body, RTA_TABLE, u32(RT_TABLE_MAIN));
  appendAttribute(body, RTA_MULTIPATH, hops);
  return message(add ? RTM_NEWROUTE : RTM_DELROUTE, body);
}

// Applies the messages, one datagram each; true when one of them counted.
bool applyAll(NetworkChangeFilter& filter, const std::vector<Bytes>& datagrams) {
  // Turns true with the first message that counts and stays so, while the remaining messages are
  // still applied.
  bool counted = false;
  for (const Bytes& datagram : datagrams) {
    auto parsed = parseNetlinkDatagram(datagram);
    // A function that returns a value can't use ASSERT_TRUE, so a datagram that fails to parse is
    // reported here and skipped below.
    EXPECT_TRUE(parsed);
    // The call to apply stands left of the || on purpose: the other way round, the short circuit
    // would keep messages after the first counted one from the filter, and its state would be
    // wrong.
    if (parsed) counted = filter.apply(parsed->messages.at(0)) || counted;
  }
  return counted;
}

TEST(NetworkChangeFilterTest, KnowsTheGatewaysOfTheIpv4DefaultRoutesAndTheirInterfaces) {
  // Runs a new filter over the datagrams and ignores whether they counted; only the gateways left
  // at the end matter here.
  const auto gatewaysAfter = [](const std::vector<Bytes>& datagrams, bool ipv4 = true) {
    NetworkChangeFilter filter(ipv4, true);
    applyAll(filter, datagrams);
    return filter.ipv4Gateways();
  };
  using Set = std::set<Gateway>;
  // Five routes give four entries: the /24 route and the IPv6 one contribute nothing, the one in
  // table 51820 does, and the multipath route adds two of its three hops, as the hop through
  // interface 5 has no gateway.
  EXPECT_EQ(
      gatewaysAfter({route(true, "192.0.2.1"), route(true, "192.0.2.254", 3, 0, 0, 51820),
                     route(true, "198.51.100.1", 2, 24), route(true, "2001:db8::1"),
                     multipathRoute(true, {{"203.0.113.1", 4}, {"", 5}, {"203.0.113.2", 6}})}),
      (Set{{{192, 0, 2, 1}, 2},
           {{192, 0, 2, 254}, 3},
           {{203, 0, 113, 1}, 4},
           {{203, 0, 113, 2}, 6}}));
  // Removing one of two routes on the same interface must take only its own gateway out of the
  // set.
  EXPECT_EQ(gatewaysAfter(
                {route(true, "192.0.2.1"), route(true, "192.0.2.254"), route(false, "192.0.2.1")}),
            (Set{{{192, 0, 2, 254}, 2}}));
  // With IPv4 switched off, the route isn't even remembered, so the set stays empty.
  EXPECT_EQ(gatewaysAfter({route(true, "192.0.2.1")}, false), Set{});
}

// One step of a filter's life: messages, one datagram each, or (dump) the route messages of a
// dump; whether they count, and whether the filter doubts its routes afterwards.
struct DumpStep {
  std::vector<Bytes> datagrams;
  // For a dump this covers both the messages in it and the answer of endIpv4RouteDump.
  bool counts;
  bool doubtsAfter = false;
  // Has the loop call beginIpv4RouteDump before the messages and endIpv4RouteDump after them.
  bool dump = false;
};

// A finished dump always settles the doubt, so doubtsAfter is fixed to false here.
DumpStep dumpShowing(std::vector<Bytes> routes, bool counts) {
  return {.datagrams = std::move(routes), .counts = counts, .doubtsAfter = false, .dump = true};
}

// An IPv4 address that goes, even a local one, or a link that goes down or away raises the doubt,
// because routes may vanish with it unannounced; an IPv6 address that goes doesn't. The dump then
// counts only if it differs from what the filter knew.
TEST(NetworkChangeFilterTest, TakesItsDefaultRoutesFromADumpAfterWhatMayHaveDroppedSome) {
  struct DumpCase {
    const char* name;
    std::vector<DumpStep> steps;
    // What ipv4Gateways must return after the last step, not after each one.
    std::set<Gateway> gateways;
  };
  const Gateway gateway{{192, 0, 2, 1}, 2};
  // The last case repeats a multipath route with RTNH_F_LINKDOWN set on its hops and expects no
  // change: hop flags must not be part of what makes two routes the same.
  const DumpCase cases[] = {
      {"another address comes and goes; the dump repeats the route",
       {{{link(2, kUp), route(true, "192.0.2.1")}, true},
        {{addr(true, "198.51.100.7")}, true},
        {{addr(false, "198.51.100.7")}, true, true},
        dumpShowing({route(true, "192.0.2.1")}, false)},
       {gateway}},
      {"a local address that goes puts the routes in doubt all the same",
       {{{route(true, "192.0.2.1"), addr(false, "169.254.3.4")}, true, true}},
       {gateway}},
      {"a carrier bounce: the kernel keeps the route",
       {{{link(2, kUp), route(true, "192.0.2.1")}, true},
        {{link(2, IFF_UP)}, false, true},
        dumpShowing({route(true, "192.0.2.1")}, false),
        {{link(2, kUp)}, true}},
       {gateway}},
      {"IPv6 addresses that come and go leave the IPv4 routes alone",
       {{{link(2, kUp), route(true, "192.0.2.1")}, true},
        {{addr(true, "2001:db8::5")}, true},
        {{addr(false, "2001:db8::5")}, true}},
       {gateway}},
      {"a route that went silently with its link counts, and again when it comes back",
       {{{link(2, kUp), route(true, "192.0.2.1")}, true},
        {{link(2, 0)}, false, true},
        dumpShowing({}, true),
        {{route(true, "192.0.2.1")}, true}},
       {gateway}},
      {"the dump of the IPv4 routes leaves the IPv6 ones as announced",
       {{{route(true, "192.0.2.1"), route(true, "2001:db8::1")}, true},
        {{addr(false, "198.51.100.7")}, false, true},
        dumpShowing({route(true, "192.0.2.1")}, false),
        {{route(true, "2001:db8::1")}, false}},
       {gateway}},
      {"a route the dump shows first is new; one removed while it runs is gone",
       {{{route(true, "192.0.2.1"), link(3, kUp), link(3, 0, true)}, true, true},
        dumpShowing(
            {route(true, "192.0.2.1"), route(true, "192.0.2.254", 4), route(false, "192.0.2.1")},
            true)},
       {{{192, 0, 2, 254}, 4}}},
      {"a multipath route whose hop lost its link is the same route",
       {{{link(2, kUp), multipathRoute(true, {{"192.0.2.1", 2}, {"192.0.2.254", 3}})}, true},
        {{link(2, IFF_UP)}, false, true},
        dumpShowing({multipathRoute(true, {{"192.0.2.1", 2}, {"192.0.2.254", 3}}, RTNH_F_LINKDOWN)},
                    false)},
       {gateway, {{192, 0, 2, 254}, 3}}},
  };
  for (const DumpCase& c : cases) {
    // One filter lives through all steps of a case, as the doubt raised in one step is settled by
    // a dump in a later one.
    NetworkChangeFilter filter(true, true);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const DumpStep& step = c.steps[i];
      if (step.dump) filter.beginIpv4RouteDump();
      bool counted = applyAll(filter, step.datagrams);
      // endIpv4RouteDump also stands left of the ||, so the dump is closed even when a message in
      // it counted. It reports routes the dump failed to repeat: dumpShowing({}, true) applies no
      // message, so its true can come only from here.
      if (step.dump) counted = filter.endIpv4RouteDump() || counted;
      EXPECT_EQ(counted, step.counts) << c.name << " step " << i;
      // Asked after the dump has ended, since that is what clears the doubt.
      EXPECT_EQ(filter.routesInDoubt(), step.doubtsAfter) << c.name << " step " << i;
    }
    EXPECT_EQ(filter.ipv4Gateways(), c.gateways) << c.name;
  }
}

}  // namespace
}  // namespace ombrelyte::net
