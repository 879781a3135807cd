// DNS replies as the authoritative servers send them (the first byte picks A or AAAA; seeds:
// what a real authoritative server sent): read within their bounds or refused; every address
// read is one of the asked family, and its canonical form reads back equal; an alias target
// only where no address is.

#include <span>

#include "core/ip_address.h"
#include "fuzz_support.h"
#include "net/address_reply.h"

using namespace ombrelyte;
using namespace ombrelyte::net;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const AddressType type = (data[0] & 1) != 0 ? AddressType::kAaaa : AddressType::kA;
  const auto read = readAddressReply(type, "home.dyn.example", std::span(data + 1, size - 1));
  if (!read) {
    check(!read.error().message.empty(), "a refused reply says why");
    return 0;
  }
  for (const auto& address : read->addresses) {
    check(type == AddressType::kA ? isValidIpv4(address) : isValidIpv6(address),
          "an address is of the asked family");
    const auto canonical = normalizeIp(address);
    check(canonical && normalizeIp(*canonical) == canonical, "its canonical form is stable");
  }
  check(read->aliasTarget.empty() || read->addresses.empty(),
        "an alias target only without addresses");
  return 0;
}
