#include "net/source_preference.h"

#include <netinet/in.h>
#include <sys/socket.h>

// After <netinet/in.h>, which it then leaves its own definitions to; glibc lacks the
// preference flags.
#include <linux/in6.h>

namespace ombrelyte::net {

void preferStableSource(int fd) {
  const int preference = IPV6_PREFER_SRC_PUBLIC;
  // A refusal (an IPv4 socket, a kernel without the option) leaves the connection as it would
  // have been without it, which still reaches the peer; that beats failing it.
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_ADDR_PREFERENCES, &preference, sizeof preference);
}

}  // namespace ombrelyte::net
