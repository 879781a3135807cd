#include "net/source_preference.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/in6.h>

#include "base/fd.h"

namespace ombrelyte::net {
namespace {

// The socket's choice between temporary and public source addresses, as the kernel reports it
// (beside the other preferences, such as home against care-of address).
int temporaryOrPublicOf(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_IPV6, IPV6_ADDR_PREFERENCES, &value, &length), 0);
  return value & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_PUBTMP_DEFAULT);
}

TEST(PreferStableSourceTest, AnIpv6SocketAsksForThePublicAddress) {
  UniqueFd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());
  // Until asked, the socket follows the system's use_tempaddr.
  EXPECT_EQ(temporaryOrPublicOf(socket.get()), IPV6_PREFER_SRC_PUBTMP_DEFAULT);
  preferStableSource(socket.get());
  EXPECT_EQ(temporaryOrPublicOf(socket.get()), IPV6_PREFER_SRC_PUBLIC);
}

}  // namespace
}  // namespace ombrelyte::net
