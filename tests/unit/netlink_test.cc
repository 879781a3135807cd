#include "net/netlink.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "base/fd.h"
#include "support/netlink_messages.h"

namespace ombrelyte::net {
namespace {

using test::addr;
using test::Bytes;
using test::message;
using test::route;
using test::u32;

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
