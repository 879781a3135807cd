// rtnetlink datagrams: parsed without reading past their end, and every message the filter
// takes is idempotent: the same announcement again changes nothing; the gateways of the default
// routes are read within their bounds.

#include <span>

#include "fuzz_support.h"
#include "net/netlink.h"
#include "net/network_change_filter.h"

using namespace ombrelyte;
using namespace ombrelyte::net;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto datagram = parseNetlinkDatagram(std::span(data, size));
  if (!datagram) return 0;
  NetworkChangeFilter filter(true, true);
  for (const NetlinkMessage& message : datagram->messages) {
    filter.apply(message);
    check(!filter.apply(message), "a repeated announcement changes nothing");
  }
  // Walks the next hops of multipath routes, bounded like the rest.
  (void)filter.ipv4Gateways();
  return 0;
}
