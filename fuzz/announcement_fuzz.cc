// Gateway announcements: parsed without reading past their end; only the two well-formed
// shapes pass, and a NAT-PMP one names exactly the address it carries.

#include <cstring>
#include <span>

#include "fuzz_support.h"
#include "net/gateway_announcement.h"

using ombrelyte::fuzz::check;
using ombrelyte::net::parseGatewayAnnouncement;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto announcement = parseGatewayAnnouncement(std::span(data, size));
  if (!announcement) return 0;
  check(size == 12 || size == 24, "an announcement is 12 or 24 bytes");
  if (size == 12) {
    check(data[0] == 0 && data[1] == 128 && data[2] == 0 && data[3] == 0, "a NAT-PMP success");
    check(announcement->externalAddress.has_value(), "NAT-PMP names an address");
    check(std::memcmp(announcement->externalAddress->data(), data + 8, 4) == 0,
          "the address is the one carried");
  } else {
    check(data[0] == 2 && data[1] == 0x80 && data[3] == 0, "a PCP ANNOUNCE success");
    check(!announcement->externalAddress.has_value(), "PCP names no address");
  }
  return 0;
}
