#include "net/announcement_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace ombrelyte::net {
namespace {

const std::vector<std::uint8_t> kNatPmp = {0, 128, 0, 0, 0, 0, 0, 4, 203, 0, 113, 3};
const std::vector<std::uint8_t> kPcp = {2, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3,
                                        0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

sockaddr_in loopback(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A loopback port that was free a moment ago.
std::uint16_t freePort() {
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback("127.0.0.1", 0);
  socklen_t length = sizeof a;
  EXPECT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
  return ntohs(a.sin_port);
}

// Sends the datagram from `from`:`fromPort` to 127.0.0.1:`to`.
void send(const std::vector<std::uint8_t>& datagram, const char* from, std::uint16_t fromPort,
          std::uint16_t to) {
  UniqueFd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(setsockopt(sender.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_in source = loopback(from, fromPort);
  ASSERT_EQ(bind(sender.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0)
      << from << ":" << fromPort << ": " << std::strerror(errno);
  const sockaddr_in target = loopback("127.0.0.1", to);
  ASSERT_EQ(sendto(sender.get(), datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target),
            static_cast<ssize_t>(datagram.size()));
}

// Loopback stands in for the LAN: the listener on a port of 127.0.0.1, the gateway at
// 127.0.0.1 on lo, someone else on the LAN at 127.0.0.2.
TEST(AnnouncementListenerTest, KeepsOnlyWellFormedAnnouncementsFromAGatewaysPortOnItsInterface) {
  const std::uint16_t port = freePort();
  auto listener = listenForAnnouncements({127, 0, 0, 1}, port);
  ASSERT_TRUE(listener) << listener.error().message;
  const std::uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const std::set<Gateway> gateways = {{{127, 0, 0, 1}, lo}};

  send(kNatPmp, "127.0.0.2", 5351, port);                                 // not a gateway
  send(kNatPmp, "127.0.0.1", 5350, port);                                 // not the gateways' port
  send({0, 128, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}, "127.0.0.1", 5351, port);  // a failure
  std::vector<std::uint8_t> longer = kPcp;
  longer.resize(100);
  send(longer, "127.0.0.1", 5351, port);  // longer than any announcement
  send(kPcp, "127.0.0.1", 5351, port);
  send(kNatPmp, "127.0.0.1", 5351, port);

  pollfd p{.fd = (*listener)->fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const auto heard = (*listener)->take(gateways);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].gateway, (Ipv4Bytes{127, 0, 0, 1}));
  EXPECT_EQ(heard[0].announcement.externalAddress, std::nullopt);
  EXPECT_EQ(heard[1].announcement.externalAddress, (Ipv4Bytes{203, 0, 113, 3}));
  // Everything was taken; the same datagram is dropped from a source that is no gateway now,
  // and from a gateway whose route leads out through another interface.
  EXPECT_TRUE((*listener)->take(gateways).empty());
  const std::set<Gateway> others[] = {{{{127, 0, 0, 2}, lo}}, {{{127, 0, 0, 1}, lo + 1}}};
  for (const auto& other : others) {
    send(kNatPmp, "127.0.0.1", 5351, port);
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE((*listener)->take(other).empty());
  }
}

TEST(AnnouncementListenerTest, APortTakenByAnExclusiveListenerIsAnError) {
  UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const std::uint16_t port = freePort();
  const sockaddr_in a = loopback("127.0.0.1", port);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  auto listener = listenForAnnouncements({127, 0, 0, 1}, port);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message, "bind(udp): Address already in use");
}

// The daemons of several host names on one machine each listen on the gateways' group.
TEST(AnnouncementListenerTest, ListenersOfSeveralDaemonsShareTheGroupsPort) {
  const std::uint16_t port = freePort();
  auto first = listenForAnnouncements({224, 0, 0, 1}, port);
  ASSERT_TRUE(first) << first.error().message;
  auto second = listenForAnnouncements({224, 0, 0, 1}, port);
  ASSERT_TRUE(second) << second.error().message;
}

}  // namespace
}  // namespace ombrelyte::net
