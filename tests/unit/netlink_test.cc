#include "net/netlink.h"
#include "net/network_change_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/fd.h"

namespace ombrelyte::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void append(Bytes& out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
  out.resize((out.size() + 3) & ~std::size_t{3});
}

void appendAttribute(Bytes& out, std::uint16_t type, const Bytes& payload) {
  append(out, rtattr{.rta_len = static_cast<std::uint16_t>(sizeof(rtattr) + payload.size()),
                     .rta_type = type});
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize((out.size() + 3) & ~std::size_t{3});
}

// One netlink message: the header, then the fixed part and the attributes in `body`.
Bytes message(std::uint16_t type, const Bytes& body, std::uint16_t flags = 0) {
  Bytes out;
  append(out, nlmsghdr{.nlmsg_len = static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()),
                       .nlmsg_type = type,
                       .nlmsg_flags = flags,
                       .nlmsg_seq = 0,
                       .nlmsg_pid = 0});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ipBytes(const char* text) {
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return Bytes(buf, buf + 4);
  EXPECT_EQ(inet_pton(AF_INET6, text, buf), 1) << text;
  return Bytes(buf, buf + 16);
}

Bytes u32(std::uint32_t v) {
  Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::uint8_t familyOf(const char* text) { return std::strchr(text, ':') ? AF_INET6 : AF_INET; }

// An address message as `ip addr` makes the kernel send it.
Bytes addr(bool add, const char* ip, std::uint32_t index = 2,
           std::uint8_t scope = RT_SCOPE_UNIVERSE, std::uint32_t flags = IFA_F_PERMANENT) {
  Bytes body;
  append(body, ifaddrmsg{.ifa_family = familyOf(ip),
                         .ifa_prefixlen = 24,
                         .ifa_flags = static_cast<std::uint8_t>(flags),
                         .ifa_scope = scope,
                         .ifa_index = index});
  appendAttribute(body, IFA_ADDRESS, ipBytes(ip));
  if (familyOf(ip) == AF_INET) appendAttribute(body, IFA_LOCAL, ipBytes(ip));
  appendAttribute(body, IFA_FLAGS, u32(flags));
  return message(add ? RTM_NEWADDR : RTM_DELADDR, body);
}

// A route message; a default route unless `dstLength` says otherwise.
Bytes route(bool add, const char* gateway, std::uint32_t oif = 2, std::uint8_t dstLength = 0,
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
  appendAttribute(body, RTA_TABLE, u32(table));
  appendAttribute(body, RTA_GATEWAY, ipBytes(gateway));
  appendAttribute(body, RTA_OIF, u32(oif));
  appendAttribute(body, RTA_PRIORITY, u32(100));
  return message(add ? RTM_NEWROUTE : RTM_DELROUTE, body, flags);
}

Bytes link(std::uint32_t index, std::uint32_t flags, bool removed = false) {
  Bytes body;
  append(body, ifinfomsg{.ifi_family = AF_UNSPEC,
                         .__ifi_pad = 0,
                         .ifi_type = 1,
                         .ifi_index = static_cast<int>(index),
                         .ifi_flags = flags,
                         .ifi_change = 0});
  return message(removed ? RTM_DELLINK : RTM_NEWLINK, body);
}

constexpr std::uint32_t kUp = IFF_UP | IFF_RUNNING;
// A privacy address as the kernel announces it.
constexpr std::uint32_t kTemporary = IFA_F_TEMPORARY;

// Feeds the steps to one filter (IPv4 and IPv6 on unless the case says otherwise); the
// answer of each step is what the case expects.
struct Step {
  Bytes datagram;
  bool counts;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  bool ipv4 = true;
  bool ipv6 = true;
};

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
    NetworkChangeFilter filter(c.ipv4, c.ipv6);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto parsed = parseNetlinkDatagram(c.steps[i].datagram);
      ASSERT_TRUE(parsed) << c.name << " step " << i << ": " << parsed.error().message;
      ASSERT_EQ(parsed->messages.size(), 1u) << c.name << " step " << i;
      EXPECT_EQ(filter.apply(parsed->messages[0]), c.steps[i].counts) << c.name << " step " << i;
    }
  }
}

// A default route over next hops, each a gateway (an empty text: a hop without one) and the
// interface it leads out through.
Bytes multipathRoute(bool add, const std::vector<std::pair<const char*, int>>& nexthops,
                     unsigned char hopFlags = 0) {
  Bytes hops;
  for (const auto& [gateway, interfaceIndex] : nexthops) {
    Bytes attributes;
    if (*gateway != '\0') appendAttribute(attributes, RTA_GATEWAY, ipBytes(gateway));
    append(hops,
           rtnexthop{.rtnh_len = static_cast<unsigned short>(sizeof(rtnexthop) + attributes.size()),
                     .rtnh_flags = hopFlags,
                     .rtnh_hops = 0,
                     .rtnh_ifindex = interfaceIndex});
    hops.insert(hops.end(), attributes.begin(), attributes.end());
  }
  Bytes body;
  append(body, rtmsg{.rtm_family = AF_INET,
                     .rtm_dst_len = 0,
                     .rtm_src_len = 0,
                     .rtm_tos = 0,
                     .rtm_table = RT_TABLE_MAIN,
                     .rtm_protocol = RTPROT_BOOT,
                     .rtm_scope = RT_SCOPE_UNIVERSE,
                     .rtm_type = RTN_UNICAST,
                     .rtm_flags = 0});
  appendAttribute(body, RTA_TABLE, u32(RT_TABLE_MAIN));
  appendAttribute(body, RTA_MULTIPATH, hops);
  return message(add ? RTM_NEWROUTE : RTM_DELROUTE, body);
}

// Applies the messages, one datagram each; true when one of them counted.
bool applyAll(NetworkChangeFilter& filter, const std::vector<Bytes>& datagrams) {
  bool counted = false;
  for (const Bytes& datagram : datagrams) {
    auto parsed = parseNetlinkDatagram(datagram);
    EXPECT_TRUE(parsed);
    if (parsed) counted = filter.apply(parsed->messages.at(0)) || counted;
  }
  return counted;
}

TEST(NetworkChangeFilterTest, KnowsTheGatewaysOfTheIpv4DefaultRoutesAndTheirInterfaces) {
  const auto gatewaysAfter = [](const std::vector<Bytes>& datagrams, bool ipv4 = true) {
    NetworkChangeFilter filter(ipv4, true);
    applyAll(filter, datagrams);
    return filter.ipv4Gateways();
  };
  using Set = std::set<Gateway>;
  EXPECT_EQ(
      gatewaysAfter({route(true, "192.0.2.1"), route(true, "192.0.2.254", 3, 0, 0, 51820),
                     route(true, "198.51.100.1", 2, 24), route(true, "2001:db8::1"),
                     multipathRoute(true, {{"203.0.113.1", 4}, {"", 5}, {"203.0.113.2", 6}})}),
      (Set{{{192, 0, 2, 1}, 2},
           {{192, 0, 2, 254}, 3},
           {{203, 0, 113, 1}, 4},
           {{203, 0, 113, 2}, 6}}));
  EXPECT_EQ(gatewaysAfter(
                {route(true, "192.0.2.1"), route(true, "192.0.2.254"), route(false, "192.0.2.1")}),
            (Set{{{192, 0, 2, 254}, 2}}));
  EXPECT_EQ(gatewaysAfter({route(true, "192.0.2.1")}, false), Set{});
}

// One step of a filter's life: messages, one datagram each, or (dump) the route messages of a
// dump; whether they count, and whether the filter doubts its routes afterwards.
struct DumpStep {
  std::vector<Bytes> datagrams;
  bool counts;
  bool doubtsAfter = false;
  bool dump = false;
};

DumpStep dumpShowing(std::vector<Bytes> routes, bool counts) {
  return {.datagrams = std::move(routes), .counts = counts, .doubtsAfter = false, .dump = true};
}

TEST(NetworkChangeFilterTest, TakesItsDefaultRoutesFromADumpAfterWhatMayHaveDroppedSome) {
  struct DumpCase {
    const char* name;
    std::vector<DumpStep> steps;
    std::set<Gateway> gateways;
  };
  const Gateway gateway{{192, 0, 2, 1}, 2};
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
    NetworkChangeFilter filter(true, true);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const DumpStep& step = c.steps[i];
      if (step.dump) filter.beginIpv4RouteDump();
      bool counted = applyAll(filter, step.datagrams);
      if (step.dump) counted = filter.endIpv4RouteDump() || counted;
      EXPECT_EQ(counted, step.counts) << c.name << " step " << i;
      EXPECT_EQ(filter.routesInDoubt(), step.doubtsAfter) << c.name << " step " << i;
    }
    EXPECT_EQ(filter.ipv4Gateways(), c.gateways) << c.name;
  }
}

TEST(ParseNetlinkDatagramTest, ReadsEveryMessageAndTheEndOfADump) {
  Bytes datagram = addr(true, "198.51.100.7");
  const Bytes r = route(true, "2001:db8::1", 4, 0, NLM_F_REPLACE);
  datagram.insert(datagram.end(), r.begin(), r.end());
  const Bytes other = message(RTM_NEWNEIGH, Bytes(12));
  datagram.insert(datagram.end(), other.begin(), other.end());
  const Bytes done = message(NLMSG_DONE, u32(0));
  datagram.insert(datagram.end(), done.begin(), done.end());

  auto parsed = parseNetlinkDatagram(datagram);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->done);
  ASSERT_EQ(parsed->messages.size(), 2u);
  const auto& a = std::get<AddressMessage>(parsed->messages[0]);
  EXPECT_EQ(a.address, std::string("\xc6\x33\x64\x07", 4));
  EXPECT_EQ(a.flags, std::uint32_t{IFA_F_PERMANENT});
  const auto& rt = std::get<RouteMessage>(parsed->messages[1]);
  EXPECT_TRUE(rt.replaces);
  EXPECT_EQ(rt.priority, 100u);
  ASSERT_EQ(rt.nexthops.size(), 1u);
  EXPECT_EQ(rt.nexthops[0].interfaceIndex, 4u);
  EXPECT_EQ(rt.nexthops[0].gateway.size(), 16u);
}

TEST(ParseNetlinkDatagramTest, RefusesWhatIsCutShortAndReportsTheKernelsError) {
  const Bytes whole = addr(true, "198.51.100.7");
  // Cut inside the header, inside the fixed part and inside an attribute.
  for (const std::size_t size : {std::size_t{20}, std::size_t{22}, whole.size() - 2}) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    // The header keeps claiming the whole length, or claims just what is there.
    auto parsed = parseNetlinkDatagram(cut);
    EXPECT_FALSE(parsed) << size;
    std::uint32_t length = static_cast<std::uint32_t>(size);
    std::memcpy(cut.data(), &length, sizeof length);
    parsed = parseNetlinkDatagram(cut);
    EXPECT_FALSE(parsed) << size;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, "Netlink-Nachricht unvollständig");
    }
  }

  Bytes error = message(NLMSG_ERROR, u32(static_cast<std::uint32_t>(-EPERM)));
  auto parsed = parseNetlinkDatagram(error);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "Netlink meldet Fehler: Operation not permitted");
  // Only the kernel's negated error numbers are error numbers.
  error = message(NLMSG_ERROR, u32(0x80000000));
  parsed = parseNetlinkDatagram(error);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "Netlink meldet Fehler: Fehlernummer 2147483648");
  EXPECT_TRUE(parseNetlinkDatagram(message(NLMSG_ERROR, u32(0))));
  EXPECT_TRUE(parseNetlinkDatagram(Bytes{}));
  // A dump that failed part way ends with its error: the table read is not whole.
  parsed = parseNetlinkDatagram(message(NLMSG_DONE, u32(static_cast<std::uint32_t>(-EINTR))));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "Netlink meldet Fehler: Interrupted system call");
  // An end without a result is a plain end.
  parsed = parseNetlinkDatagram(message(NLMSG_DONE, Bytes{}));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->done);
}

// The kernel's answer to a dump request: the error number its end or its error message
// carries, zero when it took the request.
int kernelAnswerTo(const Bytes& request) {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  EXPECT_TRUE(socket.valid());
  // Strict checking turns the kernel's complaint about a fixed part of another size (otherwise
  // only a line in its log) into an answer.
  const int on = 1;
  EXPECT_EQ(setsockopt(socket.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on), 0);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  EXPECT_EQ(sendto(socket.get(), request.data(), request.size(), 0,
                   reinterpret_cast<sockaddr*>(&kernel), sizeof kernel),
            static_cast<ssize_t>(request.size()));
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    pollfd p{.fd = socket.get(), .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 5000) != 1) return -ETIMEDOUT;
    ssize_t n = recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return -errno;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, n);
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        int error;
        std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        return error;
      }
    }
  }
}

TEST(NetlinkDumpRequestTest, TheKernelTakesEachRequestAsItStands) {
  for (const auto table : {NetlinkTable::kLinks, NetlinkTable::kAddresses, NetlinkTable::kRoutes,
                           NetlinkTable::kIpv4Routes}) {
    EXPECT_EQ(kernelAnswerTo(netlinkDumpRequest(table, 1)), 0) << static_cast<int>(table);
  }
}

}  // namespace
}  // namespace ombrelyte::net
